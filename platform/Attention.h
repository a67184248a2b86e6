#pragma once
// Drawing the person's attention to the agent when a supporter asks to connect.

namespace korventa {

class Attention {
 public:
  virtual ~Attention() = default;

  // Ask for the person's attention until the agent's window is activated.
  virtual void requestUserAttention() = 0;
  // Bring the agent's window to the front and give it the focus.
  virtual void activateApplication() = 0;
};

}  // namespace korventa
