#include "platform/wayland/WlrScreenCapture.h"

#include "platform/capture/CaptureBufferPool.h"

#include "platform/wayland/WlrConnection.h"

#include "wlr-screencopy-unstable-v1-client-protocol.h"

#include <QRect>

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace korventa {

namespace {

constexpr std::uint32_t kFormatArgb8888 = WL_SHM_FORMAT_ARGB8888;
constexpr std::uint32_t kFormatXrgb8888 = WL_SHM_FORMAT_XRGB8888;
constexpr std::uint32_t kFormatAbgr8888 = WL_SHM_FORMAT_ABGR8888;
constexpr std::uint32_t kFormatXbgr8888 = WL_SHM_FORMAT_XBGR8888;
// After a failed copy (an output being reconfigured, say) the next one is asked this much later.
constexpr std::int64_t kRetryAfterFailureNs = 100'000'000;

std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}


bool isRedBlueSwapped(std::uint32_t format) { return format == kFormatAbgr8888 || format == kFormatXbgr8888; }
bool isSupportedFormat(std::uint32_t format) {
  return format == kFormatArgb8888 || format == kFormatXrgb8888 || isRedBlueSwapped(format);
}

// The memory of one buffer, mapped until the last holder (the pool or an image) lets go of it.
struct Mapping {
  std::uint8_t* memory = nullptr;
  std::size_t size = 0;
  Mapping() = default;
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  ~Mapping() {
    if (memory != nullptr) munmap(memory, size);
  }
};

struct BufferShape {
  std::uint32_t format = 0;
  int width = 0;
  int height = 0;
  int stride = 0;
  friend bool operator==(const BufferShape&, const BufferShape&) = default;
};

void swapRedBlue(std::uint8_t* pixels, int width, int height, int stride) {
  for (int row = 0; row < height; ++row) {
    std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(row) * stride;
    for (int col = 0; col < width; ++col, p += 4) std::swap(p[0], p[2]);
  }
}

void flipRows(std::uint8_t* pixels, int height, int stride) {
  std::vector<std::uint8_t> row(static_cast<std::size_t>(stride));
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::uint8_t* a = pixels + static_cast<std::ptrdiff_t>(top) * stride;
    std::uint8_t* b = pixels + static_cast<std::ptrdiff_t>(bottom) * stride;
    std::memcpy(row.data(), a, row.size());
    std::memcpy(a, b, row.size());
    std::memcpy(b, row.data(), row.size());
  }
}

// Draws `from` (BGRx, top row first) into `to` at `place`, scaled to the place's size when the output's
// pixels differ from its logical size; only what lies inside `to` is drawn.
void drawInto(const Mapping& from, const BufferShape& fromShape, std::uint8_t* to, const BufferShape& toShape,
              const QRect& place) {
  const QRect visible = place & QRect(0, 0, toShape.width, toShape.height);
  if (visible.isEmpty() || fromShape.width <= 0 || fromShape.height <= 0) return;
  const bool sameSize = fromShape.width == place.width() && fromShape.height == place.height();
  for (int y = visible.top(); y <= visible.bottom(); ++y) {
    const int fromY = sameSize ? y - place.y() : (y - place.y()) * fromShape.height / place.height();
    const std::uint8_t* fromRow = from.memory + static_cast<std::ptrdiff_t>(fromY) * fromShape.stride;
    std::uint8_t* toRow = to + static_cast<std::ptrdiff_t>(y) * toShape.stride;
    if (sameSize) {
      std::memcpy(toRow + static_cast<std::ptrdiff_t>(visible.x()) * 4,
                  fromRow + static_cast<std::ptrdiff_t>(visible.x() - place.x()) * 4,
                  static_cast<std::size_t>(visible.width()) * 4);
      continue;
    }
    for (int x = visible.left(); x <= visible.right(); ++x) {
      const int fromX = (x - place.x()) * fromShape.width / place.width();
      std::memcpy(toRow + static_cast<std::ptrdiff_t>(x) * 4, fromRow + static_cast<std::ptrdiff_t>(fromX) * 4, 4);
    }
  }
}

// A shared-memory buffer of `shape` with its mapping; false when the system refuses.
bool makeShmBuffer(wl_shm* shm, const BufferShape& shape, wl_buffer** buffer, std::shared_ptr<Mapping>* memory) {
  const std::size_t bytes = static_cast<std::size_t>(shape.stride) * shape.height;
  const int fd = memfd_create("korventa-capture", MFD_CLOEXEC);
  if (fd < 0) return false;
  auto mapping = std::make_shared<Mapping>();
  void* mapped = ftruncate(fd, static_cast<off_t>(bytes)) == 0
                     ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
  if (mapped == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  mapping->memory = static_cast<std::uint8_t*>(mapped);
  mapping->size = bytes;
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, static_cast<std::int32_t>(bytes));
  *buffer = wl_shm_pool_create_buffer(pool, 0, shape.width, shape.height, shape.stride, shape.format);
  wl_shm_pool_destroy(pool);
  ::close(fd);  // the compositor holds its own descriptor; our mapping stays
  *memory = std::move(mapping);
  return true;
}

}  // namespace

class WlrScreenCapture::Loop final : public CaptureLoop {
 public:
  // One output being copied: its frame request, what the compositor offered for it and, when several
  // outputs are composed into one image, the shared-memory buffer it is copied into first.
  struct Target {
    Loop* loop = nullptr;
    wl_output* output = nullptr;
    QRect place;  // composing: where the output lies in the image (logical size)

    zwlr_screencopy_frame_v1* frame = nullptr;
    QRect damage;  // the union of the frame's damage boxes
    BufferShape offered;
    bool offeredShm = false;
    bool yInverted = false;
    bool copySent = false;
    bool copied = false;  // composing: the last copy succeeded
    bool inReference = false;  // composing: the last image handed out shows a copy of this output

    // Composing only: the copy's own buffer.
    BufferShape stagingShape;
    wl_buffer* staging = nullptr;
    std::shared_ptr<Mapping> stagingMemory;
  };

  ~Loop() override { close(); }

  // The layout report (setOnLayoutChange) comes when an output came, went or changed.
  bool open(const CaptureDisplay& display, const CaptureSettings& settings,
            std::function<void(CapturedImage)> onImage, QString* error) override;

 private:
  static const zwlr_screencopy_frame_v1_listener kFrameListener;

  bool chooseTargets(const CaptureDisplay& display, QString* error);
  bool probe(Target& target, QString* error);
  void run() override;
  void release() override;
  void waitForEvents(int timeoutMs);
  void requestFrame();
  void finishFrame(Target& target);
  std::optional<std::size_t> freeBuffer();
  bool makeBuffers(const BufferShape& shape);
  void destroyBuffers();
  void copyInto(Target& target);
  bool copyIntoStaging(Target& target);
  void targetDone(Target& target, bool ready);
  void singleReady(Target& target);
  void composeReady();
  bool composedUnchanged() const;
  void deliver(std::int64_t timestamp);
  bool sameAsReference(std::size_t slot, const QRect& damage) const;

  static void onBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
                       std::uint32_t height, std::uint32_t stride);
  static void onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags);
  static void onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t);
  static void onFailed(void* data, zwlr_screencopy_frame_v1*);
  static void onDamage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                       std::uint32_t height);
  static void onDmabuf(void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t, std::uint32_t) {}
  static void onBufferDone(void* data, zwlr_screencopy_frame_v1*);

  std::unique_ptr<WlrConnection> connection_;
  CaptureSettings settings_;
  std::function<void(CapturedImage)> onImage_;

  // One output copied straight into the pool, or several (`composing_`) copied each into its own
  // buffer and then drawn into a pool buffer at their place in the area.
  std::vector<std::unique_ptr<Target>> targets_;
  bool composing_ = false;
  QSize composedSize_;
  int pending_ = 0;  // targets whose copy of this round has not ended yet

  // The pool: one wl_buffer per slot, all of one shape.
  BufferShape shape_;
  std::vector<wl_buffer*> buffers_;
  std::vector<std::shared_ptr<Mapping>> mappings_;
  std::shared_ptr<CaptureBufferPool> pool_;
  std::size_t frameSlot_ = 0;  // the slot of this round, chosen when the request goes out

  bool probing_ = false;
  bool firstImage_ = true;
  // The buffer of the last image handed out: kept out of the copies so that the next one can be compared
  // with it (wlroots with the pixman renderer reports the whole output damaged on every copy).
  std::optional<std::size_t> reference_;
  std::int64_t nextFrameAt_ = 0;
  std::int64_t requestedAt_ = 0;

};

const zwlr_screencopy_frame_v1_listener WlrScreenCapture::Loop::kFrameListener{
    onBuffer, onFlags, onReady, onFailed, onDamage, onDmabuf, onBufferDone};


// Which outputs to copy: the one named like `display`; for the name "all" (every display side by side)
// or no name, every output within the area, composed (just the output when it is exactly the area); the
// first output when neither a name nor an area is given. Any other name is a display that is gone.
bool WlrScreenCapture::Loop::chooseTargets(const CaptureDisplay& display, QString* error) {
  const std::vector<WlrOutput> outputs = connection_->outputs();
  const QRect area(display.x, display.y, display.width, display.height);
  const auto add = [this](const WlrOutput& out, QRect place) {
    auto target = std::make_unique<Target>();
    target->loop = this;
    target->output = out.output;
    target->place = place;
    targets_.push_back(std::move(target));
  };
  const auto named = std::find_if(outputs.begin(), outputs.end(), [&](const WlrOutput& out) {
    return !display.name.isEmpty() && out.name == display.name;
  });
  const auto exact = std::find_if(outputs.begin(), outputs.end(), [&](const WlrOutput& out) {
    return QRect(out.x, out.y, out.width, out.height) == area;
  });
  const bool anArea = display.name.isEmpty() || display.name == QLatin1String("all");
  if (named != outputs.end()) {
    add(*named, {});
  } else if (anArea && !area.isEmpty() && exact != outputs.end()) {
    add(*exact, {});
  } else if (anArea && !area.isEmpty()) {
    composing_ = true;
    composedSize_ = area.size();
    for (const WlrOutput& out : outputs) {
      const QRect rect(out.x, out.y, out.width, out.height);
      if (rect.intersects(area)) add(out, rect.translated(-area.topLeft()));
    }
  } else if (!outputs.empty() && display.name.isEmpty()) {
    add(outputs.front(), {});
  }
  if (targets_.empty()) {
    if (error) *error = QStringLiteral("Der Bildschirm \"%1\" ist nicht (mehr) angeschlossen").arg(display.name);
    return false;
  }
  return true;
}

// Asks for one frame's offer now, so that an output the compositor cannot copy into shared memory in a
// format of ours is an error here and not a silent capture without images.
bool WlrScreenCapture::Loop::probe(Target& target, QString* error) {
  probing_ = true;
  target.frame = zwlr_screencopy_manager_v1_capture_output(connection_->screencopy(), 0, target.output);
  zwlr_screencopy_frame_v1_add_listener(target.frame, &kFrameListener, &target);
  const bool answered = wl_display_roundtrip(connection_->display()) >= 0;
  finishFrame(target);
  probing_ = false;
  if (!answered || !target.offeredShm) {
    if (error) *error = QStringLiteral("Der Wayland-Compositor bietet für die Aufnahme keinen gemeinsamen Speicher an");
    return false;
  }
  if (!isSupportedFormat(target.offered.format)) {
    if (error) *error = QStringLiteral("Nicht unterstütztes Pixelformat des Wayland-Compositors (0x%1)").arg(target.offered.format, 0, 16);
    return false;
  }
  return true;
}

bool WlrScreenCapture::Loop::open(const CaptureDisplay& display, const CaptureSettings& settings,
                                     std::function<void(CapturedImage)> onImage, QString* error) {
  settings_ = settings;
  settings_.maxFramesPerSecond = std::max(1, settings.maxFramesPerSecond);
  settings_.inFlight = std::max(1, settings.inFlight);
  onImage_ = std::move(onImage);

  connection_ = WlrConnection::open(error);
  if (!connection_) return false;
  if (!connection_->screencopy() || !connection_->shm()) {
    if (error) *error = QStringLiteral("Der Wayland-Compositor bietet keine Bildschirmaufnahme (wlr-screencopy)");
    return false;
  }
  if (!chooseTargets(display, error)) return false;
  for (const auto& target : targets_) {
    if (!probe(*target, error)) return false;
  }
  if (!openWaker(error)) return false;
  if (composing_ && !makeBuffers({kFormatXrgb8888, composedSize_.width(), composedSize_.height(), composedSize_.width() * 4})) {
    if (error) *error = QStringLiteral("Kein Speicher für die Aufnahme");
    return false;
  }
  connection_->onOutputsChanged = [this] { reportLayoutChange(); };
  return true;
}

void WlrScreenCapture::Loop::release() {
  for (const auto& target : targets_) {
    finishFrame(*target);
    if (target->staging) wl_buffer_destroy(target->staging);
  }
  targets_.clear();
  destroyBuffers();
  if (connection_) {
    connection_->onOutputsChanged = nullptr;
    connection_->flush();
  }
  connection_.reset();
  onImage_ = nullptr;
}


bool WlrScreenCapture::Loop::makeBuffers(const BufferShape& shape) {
  destroyBuffers();
  // One buffer more than may be out: the last image's buffer stays free of copies even while it is out.
  for (int i = 0; i < settings_.inFlight + 1; ++i) {
    wl_buffer* buffer = nullptr;
    std::shared_ptr<Mapping> mapping;
    if (!makeShmBuffer(connection_->shm(), shape, &buffer, &mapping)) return false;
    buffers_.push_back(buffer);
    mappings_.push_back(std::move(mapping));
  }
  shape_ = shape;
  pool_ = std::make_shared<CaptureBufferPool>(buffers_.size(), waker());
  reference_.reset();
  return true;
}

void WlrScreenCapture::Loop::destroyBuffers() {
  for (wl_buffer* buffer : buffers_) wl_buffer_destroy(buffer);
  buffers_.clear();
  mappings_.clear();  // images still held keep their own mapping alive
  pool_.reset();
  shape_ = {};
}

std::optional<std::size_t> WlrScreenCapture::Loop::freeBuffer() {
  if (!pool_) return std::size_t{0};  // no pool yet: the first frame's offer makes it
  return pool_->firstFree(static_cast<std::size_t>(settings_.inFlight), reference_);
}

void WlrScreenCapture::Loop::requestFrame() {
  const std::optional<std::size_t> slot = freeBuffer();
  if (!slot) return;
  frameSlot_ = *slot;
  requestedAt_ = monotonicNs();
  pending_ = static_cast<int>(targets_.size());
  for (const auto& target : targets_) {
    target->damage = QRect();
    target->offered = {};
    target->offeredShm = false;
    target->yInverted = false;
    target->copySent = false;
    target->copied = false;
    target->frame = zwlr_screencopy_manager_v1_capture_output(connection_->screencopy(),
                                                              settings_.drawPointer ? 1 : 0, target->output);
    zwlr_screencopy_frame_v1_add_listener(target->frame, &kFrameListener, target.get());
  }
}

void WlrScreenCapture::Loop::finishFrame(Target& target) {
  if (target.frame) zwlr_screencopy_frame_v1_destroy(target.frame);
  target.frame = nullptr;
}

bool WlrScreenCapture::Loop::copyIntoStaging(Target& target) {
  if (!(target.offered == target.stagingShape) || target.staging == nullptr) {
    if (target.staging) wl_buffer_destroy(target.staging);
    target.staging = nullptr;
    target.stagingMemory.reset();
    target.stagingShape = {};
    if (!makeShmBuffer(connection_->shm(), target.offered, &target.staging, &target.stagingMemory)) return false;
    target.stagingShape = target.offered;
  }
  // Composed images are compared whole, so no copy waits for damage on its own output.
  zwlr_screencopy_frame_v1_copy(target.frame, target.staging);
  return true;
}

// The compositor has said which shared-memory buffer it wants: (re)make the buffer if the shape changed
// and ask for the copy.
void WlrScreenCapture::Loop::copyInto(Target& target) {
  if (target.copySent || probing_) return;
  target.copySent = true;
  if (!target.offeredShm || !isSupportedFormat(target.offered.format)) {
    // The offer changed since start() checked it: try again later.
    targetDone(target, false);
    return;
  }
  if (composing_) {
    if (!copyIntoStaging(target)) targetDone(target, false);
    return;
  }
  if (!(target.offered == shape_) || buffers_.empty()) {
    if (!makeBuffers(target.offered)) {
      targetDone(target, false);
      return;
    }
    frameSlot_ = 0;  // a fresh pool has every buffer free
  }
  if (firstImage_) {
    zwlr_screencopy_frame_v1_copy(target.frame, buffers_[frameSlot_]);
  } else {
    zwlr_screencopy_frame_v1_copy_with_damage(target.frame, buffers_[frameSlot_]);
  }
}

void WlrScreenCapture::Loop::onBuffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                                         std::uint32_t width, std::uint32_t height, std::uint32_t stride) {
  auto* target = static_cast<Target*>(data);
  target->offered = {format, static_cast<int>(width), static_cast<int>(height), static_cast<int>(stride)};
  target->offeredShm = true;
  // Before version 3 there is no list of offers: the one buffer event is all.
  if (target->loop->connection_->screencopyVersion() < 3) target->loop->copyInto(*target);
}

void WlrScreenCapture::Loop::onBufferDone(void* data, zwlr_screencopy_frame_v1*) {
  auto* target = static_cast<Target*>(data);
  target->loop->copyInto(*target);
}

void WlrScreenCapture::Loop::onDamage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
                                         std::uint32_t width, std::uint32_t height) {
  static_cast<Target*>(data)->damage |=
      QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(width), static_cast<int>(height));
}

void WlrScreenCapture::Loop::onFlags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags) {
  static_cast<Target*>(data)->yInverted = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
}

void WlrScreenCapture::Loop::onReady(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                                        std::uint32_t) {
  auto* target = static_cast<Target*>(data);
  target->loop->targetDone(*target, true);
}

void WlrScreenCapture::Loop::onFailed(void* data, zwlr_screencopy_frame_v1*) {
  auto* target = static_cast<Target*>(data);
  target->loop->targetDone(*target, false);
}

// One output's copy of this round has ended; the round ends with the last one. A failed copy (an output
// being reconfigured or unplugged) is asked again a little later; when composing, the others still show.
void WlrScreenCapture::Loop::targetDone(Target& target, bool ready) {
  finishFrame(target);
  target.copied = ready;
  if (pending_ > 0) --pending_;
  if (!composing_) {
    if (ready) {
      singleReady(target);
    } else {
      nextFrameAt_ = monotonicNs() + kRetryAfterFailureNs;
    }
    return;
  }
  if (pending_ == 0) composeReady();
}

void WlrScreenCapture::Loop::singleReady(Target& target) {
  const std::int64_t now = monotonicNs();
  std::uint8_t* memory = mappings_[frameSlot_]->memory;
  if (isRedBlueSwapped(shape_.format)) swapRedBlue(memory, shape_.width, shape_.height, shape_.stride);
  if (target.yInverted) flipRows(memory, shape_.height, shape_.stride);
  const QRect damage = target.yInverted ? QRect() : target.damage;
  if (!firstImage_ && sameAsReference(frameSlot_, damage)) {
    // Nothing changed after all: no image, ask again after a frame interval.
    nextFrameAt_ = now + 1'000'000'000 / settings_.maxFramesPerSecond;
    return;
  }
  deliver(now);
}

void WlrScreenCapture::Loop::composeReady() {
  const std::int64_t now = monotonicNs();
  const bool anyCopied = std::any_of(targets_.begin(), targets_.end(), [](const auto& t) { return t->copied; });
  if (!anyCopied) {
    nextFrameAt_ = now + kRetryAfterFailureNs;
    return;
  }
  for (const auto& target : targets_) {
    if (!target->copied) continue;
    const BufferShape& shape = target->stagingShape;
    Mapping& staging = *target->stagingMemory;
    if (isRedBlueSwapped(shape.format)) swapRedBlue(staging.memory, shape.width, shape.height, shape.stride);
    if (target->yInverted) flipRows(staging.memory, shape.height, shape.stride);
  }
  // Compared before composing: a still desktop costs the copies and one comparison, nothing more.
  if (!firstImage_ && composedUnchanged()) {
    nextFrameAt_ = now + 1'000'000'000 / settings_.maxFramesPerSecond;
    return;
  }
  std::uint8_t* memory = mappings_[frameSlot_]->memory;
  std::memset(memory, 0, mappings_[frameSlot_]->size);  // what no output covers stays black
  for (const auto& target : targets_) {
    if (target->copied) drawInto(*target->stagingMemory, target->stagingShape, memory, shape_, target->place);
  }
  // Outputs drawn scaled were not compared above: compare the composed image instead.
  const bool anyScaled = std::any_of(targets_.begin(), targets_.end(), [](const auto& t) {
    return t->copied && (t->stagingShape.width != t->place.width() || t->stagingShape.height != t->place.height());
  });
  if (!firstImage_ && anyScaled && sameAsReference(frameSlot_, QRect())) {
    nextFrameAt_ = now + 1'000'000'000 / settings_.maxFramesPerSecond;
    return;
  }
  for (const auto& target : targets_) target->inReference = target->copied;
  deliver(now);
}

// Whether every output copied this round shows, pixel for pixel, what the last image shows at its place
// (and the same outputs were copied). Outputs drawn scaled are not compared here.
bool WlrScreenCapture::Loop::composedUnchanged() const {
  if (!reference_) return false;
  const std::uint8_t* before = mappings_[*reference_]->memory;
  for (const auto& target : targets_) {
    if (target->copied != target->inReference) return false;
    if (!target->copied) continue;
    const BufferShape& shape = target->stagingShape;
    if (shape.width != target->place.width() || shape.height != target->place.height()) return false;
    const QRect visible = target->place & QRect(0, 0, shape_.width, shape_.height);
    const std::size_t bytes = static_cast<std::size_t>(visible.width()) * 4;
    for (int y = visible.top(); y <= visible.bottom(); ++y) {
      const std::uint8_t* now = target->stagingMemory->memory + static_cast<std::ptrdiff_t>(y - target->place.y()) * shape.stride +
                                static_cast<std::ptrdiff_t>(visible.x() - target->place.x()) * 4;
      const std::uint8_t* was = before + static_cast<std::ptrdiff_t>(y) * shape_.stride + static_cast<std::ptrdiff_t>(visible.x()) * 4;
      if (std::memcmp(now, was, bytes) != 0) return false;
    }
  }
  return true;
}

// Whether the copy in `slot` shows what the last image showed, within `damage` (the whole image when
// empty).
bool WlrScreenCapture::Loop::sameAsReference(std::size_t slot, const QRect& damage) const {
  if (!reference_) return false;
  const QRect whole(0, 0, shape_.width, shape_.height);
  const QRect area = damage.isEmpty() ? whole : (damage & whole);
  if (area.isEmpty()) return true;
  const std::uint8_t* now = mappings_[slot]->memory;
  const std::uint8_t* before = mappings_[*reference_]->memory;
  const std::size_t offset = static_cast<std::size_t>(area.x()) * 4;
  const std::size_t bytes = static_cast<std::size_t>(area.width()) * 4;
  for (int row = area.top(); row <= area.bottom(); ++row) {
    const std::size_t start = static_cast<std::size_t>(row) * shape_.stride + offset;
    if (std::memcmp(now + start, before + start, bytes) != 0) return false;
  }
  return true;
}

void WlrScreenCapture::Loop::deliver(std::int64_t timestamp) {
  const std::size_t slot = frameSlot_;
  const std::shared_ptr<Mapping>& mapping = mappings_[slot];
  firstImage_ = false;
  reference_ = slot;
  // Copies are asked for one frame interval apart: a copy takes the compositor up to an output refresh
  // and a render, and counting the interval from the image instead would add that to every frame
  // (measured on headless sway: 17 instead of 30 fps). A copy that waited long for damage is followed
  // by the next one no sooner than a quarter interval after its image.
  const std::int64_t interval = 1'000'000'000 / settings_.maxFramesPerSecond;
  nextFrameAt_ = std::max(requestedAt_ + interval, timestamp + interval / 4);
  CapturedImage image;
  image.pixels = mapping->memory;
  image.width = shape_.width;
  image.height = shape_.height;
  image.stride = shape_.stride;
  image.timestampNs = timestamp;
  image.keepAlive = pool_->lend(slot, mapping->memory, mapping);
  onImage_(std::move(image));
}

void WlrScreenCapture::Loop::waitForEvents(int timeoutMs) {
  wl_display* display = connection_->display();
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) return;
  }
  connection_->flush();
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {waker()->fd(), POLLIN, 0}};
  if (poll(fds, 2, timeoutMs) > 0 && (fds[0].revents & POLLIN) != 0) {
    wl_display_read_events(display);
  } else {
    wl_display_cancel_read(display);
  }
  if ((fds[1].revents & POLLIN) != 0) waker()->drain();
  wl_display_dispatch_pending(display);
}

void WlrScreenCapture::Loop::run() {
  while (!stopRequested() && !connection_->failed()) {
    const std::int64_t now = monotonicNs();
    int timeoutMs = -1;  // wait for the compositor or a returned buffer
    if (pending_ == 0) {
      if (now >= nextFrameAt_) {
        requestFrame();
      } else {
        timeoutMs = static_cast<int>((nextFrameAt_ - now + 999'999) / 1'000'000);
      }
    }
    waitForEvents(timeoutMs);
  }
}

WlrScreenCapture::WlrScreenCapture() = default;

WlrScreenCapture::~WlrScreenCapture() { stop(); }

std::vector<CaptureDisplay> WlrScreenCapture::displays(QString* error) {
  const std::unique_ptr<WlrConnection> connection = WlrConnection::open(error);
  if (!connection) return {};
  std::vector<CaptureDisplay> listed;
  for (const WlrOutput& out : connection->outputs()) {
    listed.push_back(CaptureDisplay{out.name, out.x, out.y, out.width, out.height, listed.empty()});
  }
  if (listed.empty() && error) *error = QStringLiteral("Der Wayland-Compositor meldet keinen Bildschirm");
  std::lock_guard lock(layoutMutex_);
  layoutBox_ = connection->layoutBox();
  return listed;
}

std::optional<CaptureDisplay> WlrScreenCapture::firstDisplay(QString* error) {
  const std::vector<CaptureDisplay> listed = displays(error);
  if (listed.empty()) return std::nullopt;
  return listed.front();
}

QPoint WlrScreenCapture::pointerOrigin(const CaptureDisplay& area) const {
  std::lock_guard lock(layoutMutex_);
  return QPoint(area.x, area.y) - layoutBox_.topLeft();
}

std::unique_ptr<CaptureLoop> WlrScreenCapture::makeLoop() { return std::make_unique<Loop>(); }

std::unique_ptr<ScreenCapture> makeWlrScreenCapture() { return std::make_unique<WlrScreenCapture>(); }

}  // namespace korventa
