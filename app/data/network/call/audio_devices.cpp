/*
 * Gives the capture elements of a GStreamer bin a larger ring and asks GStreamer's device monitor
 * which kinds of audio device are present. The ring setup treats the elements already in the bin
 * first and then listens for later ones, so both routes end in the same per-element step. The
 * device query is independent of it and keeps its monitor only for the one call.
 */
#include "data/network/call/audio_devices.h"

#include <gst/base/gstbasesrc.h>
#include <gst/gst.h>

namespace ostrel {

namespace {

void prepareCaptureElement(GstElement *element)
{
    if (!GST_IS_BASE_SRC(element))
        return;
    GObjectClass *type = G_OBJECT_GET_CLASS(element);
    // Sources without these two properties have no audio ring to size, and reading an unknown
    // property would make GObject warn.
    if (!g_object_class_find_property(type, "buffer-time") || !g_object_class_find_property(type, "latency-time"))
        return;
    gint64 current = 0;
    g_object_get(element, "buffer-time", &current, nullptr);
    // The ring is only raised: 200000 µs becomes 10000000, while a larger value set earlier stays.
    if (current < kCaptureRingUs)
        g_object_set(element, "buffer-time", gint64(kCaptureRingUs), nullptr);
}

} // namespace

void prepareAudioCapture(GstElement *bin)
{
    if (!bin || !GST_IS_BIN(bin))
        return;
    GstIterator *it = gst_bin_iterate_recurse(GST_BIN(bin));
    gst_iterator_foreach(it, +[](const GValue *value, gpointer) {
        prepareCaptureElement(GST_ELEMENT(g_value_get_object(value)));
    }, nullptr);
    gst_iterator_free(it);
    // The signal also reports elements added inside nested bins, matching the recursive walk
    // above.
    g_signal_connect(bin, "deep-element-added", G_CALLBACK(+[](GstBin *, GstBin *, GstElement *element, gpointer) {
        prepareCaptureElement(element);
    }), nullptr);
}

AudioDevicePresence probeAudioDevices()
{
    if (!gst_is_initialized())
        gst_init(nullptr, nullptr);
    AudioDevicePresence out;
    GstDeviceMonitor *monitor = gst_device_monitor_new();
    gst_device_monitor_add_filter(monitor, "Audio/Source", nullptr);
    gst_device_monitor_add_filter(monitor, "Audio/Sink", nullptr);
    // Without a provider that starts there is no sound server and no sound card to list.
    if (gst_device_monitor_start(monitor)) {
        GList *devices = gst_device_monitor_get_devices(monitor);
        for (GList *it = devices; it; it = it->next) {
            GstDevice *device = GST_DEVICE(it->data);
            if (gst_device_has_classes(device, "Audio/Source"))
                out.input = true;
            if (gst_device_has_classes(device, "Audio/Sink"))
                out.output = true;
        }
        g_list_free_full(devices, gst_object_unref);
        gst_device_monitor_stop(monitor);
    }
    gst_object_unref(monitor);
    return out;
}

} // namespace ostrel
