/*
 * Sets each registered category that matches a given name to no logging in the constructor and
 * restores the saved levels in the destructor.
 */
#include "platform/gstreamer/GstLogSilence.h"

#include <cstring>

namespace korventa {

GstLogSilence::GstLogSilence(std::initializer_list<const char*> categories) {
  GSList* all = gst_debug_get_all_categories();
  for (GSList* item = all; item; item = item->next) {
    auto* category = static_cast<GstDebugCategory*>(item->data);
    for (const char* name : categories) {
      if (std::strcmp(gst_debug_category_get_name(category), name) != 0) continue;
      saved_.emplace_back(category, gst_debug_category_get_threshold(category));
      gst_debug_category_set_threshold(category, GST_LEVEL_NONE);
    }
  }
  // Frees the list nodes alone: GStreamer owns the categories, so the pointers in saved_ stay
  // valid.
  g_slist_free(all);
}

GstLogSilence::~GstLogSilence() {
  for (const auto& [category, level] : saved_) gst_debug_category_set_threshold(category, level);
}

}  // namespace korventa
