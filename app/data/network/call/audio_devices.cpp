#include "data/network/call/audio_devices.h"

#include <gst/gst.h>

namespace ostrel {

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
