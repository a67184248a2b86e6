// How long one supporter login's password check takes with the parameters new hashes are made with (the
// server's event thread waits for it), and with the other candidate pairs, run by hand:
//   build/bench/server/korventa_password_hash_bench [runs]
#include "server/accounts/PasswordHash.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace korventa::server;

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const struct {
    const char* name;
    PasswordHashParameters parameters;
  } candidates[] = {
      {"default (t=2, 64 MiB)", defaultPasswordHashParameters()},
      {"t=3, 256 MiB", {3, 256u * 1024 * 1024}},
      {"t=4, 1 GiB", {4, 1024u * 1024 * 1024}},
  };
  for (const auto& c : candidates) {
    const auto hash = hashPassword("Rotkehlchen am Morgen", c.parameters);
    if (!hash) {
      std::printf("%-24s cannot hash (memory)\n", c.name);
      continue;
    }
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
      QElapsedTimer t;
      t.start();
      if (!verifyPassword(*hash, "Rotkehlchen am Morgen")) return 1;
      ms.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-24s verify: median %.1f ms, min %.1f ms, max %.1f ms (%d runs)\n", c.name, ms[ms.size() / 2],
                ms.front(), ms.back(), runs);
  }
  return 0;
}
