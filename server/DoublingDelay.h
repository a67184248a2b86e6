#pragma once
// The wait that grows with each failure beyond the free ones: `firstMs` at the first step, doubled at
// each further one, never more than `maxMs`; 0 for no step. Shared by the wrong-code and login limits.

#include <QtGlobal>

#include <algorithm>

namespace korventa::server {

inline qint64 doublingDelayMs(int steps, qint64 firstMs, qint64 maxMs) {
  if (steps <= 0) return 0;
  qint64 delay = firstMs;
  for (int i = 1; i < steps && delay < maxMs; ++i) delay *= 2;
  return std::min(delay, maxMs);
}

}  // namespace korventa::server
