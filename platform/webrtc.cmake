# WebRTC on GStreamer's webrtcbin: the peer connection, the appsrc video source and the data channels
# behind platform/WebRtc.h.
pkg_check_modules(KORVENTA_GST_WEBRTC REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-app-1.0 gstreamer-video-1.0 gstreamer-sdp-1.0 gstreamer-webrtc-1.0 gstreamer-rtp-1.0)

# libyuv (Debian's libyuv-dev ships no pkg-config file): captured images become I420 at the sent size.
find_path(KORVENTA_LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(KORVENTA_LIBYUV_LIBRARY yuv REQUIRED)

add_library(korventa_platform_webrtc STATIC
  ${CMAKE_CURRENT_LIST_DIR}/WebRtc.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcSdp.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcSdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcVideoSource.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcVideoSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcDataChannel.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcDataChannel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcPeerConnection.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcPeerConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcFactory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstLogSilence.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstLogSilence.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcFeedbackSdp.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstWebRtcFeedbackSdp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstVideoEncoderChain.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstVideoEncoderChain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstPlayoutDelayExtension.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstPlayoutDelayExtension.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstLinkAdaptation.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/GstLinkAdaptation.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/YuvImageConverter.h
  ${CMAKE_CURRENT_LIST_DIR}/gstreamer/YuvImageConverter.cpp)
target_include_directories(korventa_platform_webrtc PUBLIC ${KORVENTA_SOURCE_DIR})
target_link_libraries(korventa_platform_webrtc PUBLIC Qt6::Core korventa_stream
  PRIVATE PkgConfig::KORVENTA_GST_WEBRTC ${KORVENTA_LIBYUV_LIBRARY})
target_include_directories(korventa_platform_webrtc PRIVATE ${KORVENTA_LIBYUV_INCLUDE_DIR})
