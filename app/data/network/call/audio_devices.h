// Whether the machine has an audio input and an audio output, as GStreamer's device providers (PulseAudio,
// PipeWire, ALSA) list them. GStreamer's automatic source and sink otherwise fall back to silence.
#pragma once

typedef struct _GstElement GstElement;

namespace ostrel {

struct AudioDevicePresence {
    bool input = false;
    bool output = false;
};

[[nodiscard]] AudioDevicePresence probeAudioDevices();

// Gives every audio capture element in `bin` (also those an automatic source creates when it starts) room
// for kCaptureRingUs of sound. A device that hands its audio over in large blocks on its own timing (a
// fixed-latency source, PulseAudio's sine source: 2 s at once) otherwise overflows the capture stream's
// queue on the sound server, which keeps only the capture element's default 200 ms of each block.
inline constexpr long long kCaptureBufferUs = 5'000'000;
// The capture element's ring is cut into pieces of the device's block size. Room for only two 2 s blocks
// lets the writer finish both at once (the first block falls a few samples short of a piece) before a busy
// reader wakes, which then takes itself for overrun and reads a block of silence; this keeps five.
inline constexpr long long kCaptureRingUs = 2 * kCaptureBufferUs;
void prepareAudioCapture(GstElement *bin);

} // namespace ostrel
