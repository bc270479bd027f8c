// Whether the machine has an audio input and an audio output, as GStreamer's device providers (PulseAudio,
// PipeWire, ALSA) list them. GStreamer's automatic source and sink otherwise fall back to silence.
#pragma once

namespace ostrel {

struct AudioDevicePresence {
    bool input = false;
    bool output = false;
};

[[nodiscard]] AudioDevicePresence probeAudioDevices();

} // namespace ostrel
