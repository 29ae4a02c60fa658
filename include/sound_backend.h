/*
 * sound_backend.h - the host interface of windowsaudiosession_win64.dll.
 *
 * One header for C and C++ hosts. It declares the records that cross the
 * boundary, the four host callbacks, the result codes, the device-event
 * kinds and values, the channel-mask codes and the fifteen entry points
 * (one list, expanded into prototypes and pointer types for GetProcAddress).
 *
 * Every text in either direction is NUL-terminated UTF-8. Every record the
 * plug-in hands to a callback is valid only during that call.
 */
#ifndef WINDOWSAUDIOSESSION_SOUND_BACKEND_H
#define WINDOWSAUDIOSESSION_SOUND_BACKEND_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes (BackendResult) -------------------------------------- */

typedef int32_t BackendResult;

#define BACKEND_OK                           0
#define BACKEND_COINITIALIZEEX              -2
#define BACKEND_INIT_WAS_IMPL               -3
#define BACKEND_NOTSUPPORTED                -4
#define BACKEND_UNKNOWN_DEVICETYPE          -5
#define BACKEND_BUFFER_TOO_SMALL            -6
#define BACKEND_INVALID_PARAM               -7
#define BACKEND_DEVICE_BUSY                -16
#define BACKEND_GETTING_MMDEVICEENUMERATOR -100
#define BACKEND_GETTING_AUDIOENDPOINTS     -101
#define BACKEND_GETTING_AUDIOENDPOINTCOUNT -102
#define BACKEND_GETTING_PROPERTY_VAR_NAME  -103
#define BACKEND_GETTING_PROPERTY_STORE     -104
#define BACKEND_GETTING_ID                 -105
#define BACKEND_GETTING_AUDIOENDPOINT      -106
#define BACKEND_GETTING_DEFAULTAUDIOENDPOINT -107
#define BACKEND_DEVICE_ALREADY_OPEN        -120
#define BACKEND_DEVICE_NOT_OPEN            -121
#define BACKEND_DEVICE_GETBUFFER           -122
#define BACKEND_DEVICE_ACTIVATE            -123
#define BACKEND_GETTING_DEVICE             -124
#define BACKEND_DEVICE_INITIALIZE          -125
#define BACKEND_DEVICE_GETMIXFORMAT        -126
#define BACKEND_DEVICE_SETHANDLE           -127
#define BACKEND_GET_CAPTURECLIENT          -128
#define BACKEND_GET_RENDERCLIENT           -129
#define BACKEND_AUDIOCLIENT_START          -130
#define BACKEND_AUDIOCLIENT_STOP           -131
#define BACKEND_GETBUFFERSIZE              -132
#define BACKEND_GETNEXTPACKETSIZE          -140
#define BACKEND_GETBUFFER                  -141
#define BACKEND_RELEASEBUFFER              -142
#define BACKEND_GET_CURRENT_PADDING        -143
#define BACKEND_INVALID_CONTEXT_ID         -144
#define BACKEND_GETTING_ENUMERATOR         -145
#define BACKEND_SOUND_CHANNEL_COUNT_PROBLEM -150
#define BACKEND_SOUND_CONFIG_PROBLEM       -151
#define BACKEND_UNKNOWN                    -501
#define BACKEND_CALL_OUT_OF_ORDER          -502
#define BACKEND_PERMISSIONS               -2572

/* Every code above by its macro's name after "BACKEND_", which is also the
 * code's name: X(OK) stands for BACKEND_OK, named "OK". */
/* -108 and -110 stay unnamed on purpose: their name reads "unknown error". */
#define SOUND_BACKEND_RESULT_CODES(X) \
    X(OK)                             \
    X(COINITIALIZEEX)                 \
    X(INIT_WAS_IMPL)                  \
    X(NOTSUPPORTED)                   \
    X(UNKNOWN_DEVICETYPE)             \
    X(BUFFER_TOO_SMALL)               \
    X(INVALID_PARAM)                  \
    X(DEVICE_BUSY)                    \
    X(GETTING_MMDEVICEENUMERATOR)     \
    X(GETTING_AUDIOENDPOINTS)         \
    X(GETTING_AUDIOENDPOINTCOUNT)     \
    X(GETTING_PROPERTY_VAR_NAME)      \
    X(GETTING_PROPERTY_STORE)         \
    X(GETTING_ID)                     \
    X(GETTING_AUDIOENDPOINT)          \
    X(GETTING_DEFAULTAUDIOENDPOINT)   \
    X(DEVICE_ALREADY_OPEN)            \
    X(DEVICE_NOT_OPEN)                \
    X(DEVICE_GETBUFFER)               \
    X(DEVICE_ACTIVATE)                \
    X(GETTING_DEVICE)                 \
    X(DEVICE_INITIALIZE)              \
    X(DEVICE_GETMIXFORMAT)            \
    X(DEVICE_SETHANDLE)               \
    X(GET_CAPTURECLIENT)              \
    X(GET_RENDERCLIENT)               \
    X(AUDIOCLIENT_START)              \
    X(AUDIOCLIENT_STOP)               \
    X(GETBUFFERSIZE)                  \
    X(GETNEXTPACKETSIZE)              \
    X(GETBUFFER)                      \
    X(RELEASEBUFFER)                  \
    X(GET_CURRENT_PADDING)            \
    X(INVALID_CONTEXT_ID)             \
    X(GETTING_ENUMERATOR)             \
    X(SOUND_CHANNEL_COUNT_PROBLEM)    \
    X(SOUND_CONFIG_PROBLEM)           \
    X(UNKNOWN)                        \
    X(CALL_OUT_OF_ORDER)              \
    X(PERMISSIONS)

/* ---- Log levels (LogLevel): smaller is graver --------------------------- */

typedef int32_t LogLevel;

#define LOG_LEVEL_CRITICAL 0
#define LOG_LEVEL_ERROR    1
#define LOG_LEVEL_WARNING  2
#define LOG_LEVEL_DEBUG    3
#define LOG_LEVEL_INFO     4
#define LOG_LEVEL_DETAIL   5

/* ---- Directions (DeviceDirection): a signed byte ------------------------ */

typedef int8_t DeviceDirection;

#define DEVICE_DIRECTION_PLAYBACK 1
#define DEVICE_DIRECTION_CAPTURE  2

/* ---- Device events: kinds and values of DeviceEventCallback ------------- */

#define DEVICE_EVENT_DEFAULT_DEVICE_CHANGED 1 /* value: the DeviceDirection */
#define DEVICE_EVENT_DEVICE_ADDED           2 /* value: 0 */
#define DEVICE_EVENT_DEVICE_REMOVED         3 /* value: 0 */
#define DEVICE_EVENT_DEVICE_STATE_CHANGED   4 /* value: one of below */

#define DEVICE_STATE_VALUE_ACTIVE         1
#define DEVICE_STATE_VALUE_UNPLUGGED      2
#define DEVICE_STATE_VALUE_DISABLED       4 /* disabled or not present */
#define DEVICE_STATE_VALUE_FORMAT_CHANGED 8 /* or: the open device failed */

/* ---- Channel-mask codes that are not Windows speaker masks -------------- */

#define CHANNELMASK_PLAIN_STEREO 0x30000000u
#define CHANNELMASK_PLAIN_MONO   0x40000000u

/* ---- Records ------------------------------------------------------------ */

/* Static record of kvosoundbackend_getInfo; 24 bytes. */
typedef struct SoundBackendInfo {
    int32_t apiVersion;   /* always 1 */
    int32_t reserved0;    /* zero */
    const char* name;     /* "Windows Audio Session" */
    int32_t priority;     /* always 100 */
    int32_t reserved1;    /* zero */
} SoundBackendInfo;

#define SOUND_DEVICE_TEXT_CAPACITY 248

/* One endpoint; 504 bytes. */
typedef struct SoundDeviceInfo {
    uint8_t idLength;     /* bytes of id before its NUL */
    uint8_t nameLength;   /* bytes of name before its NUL */
    uint8_t reserved[6];  /* always zero */
    char id[SOUND_DEVICE_TEXT_CAPACITY];
    char name[SOUND_DEVICE_TEXT_CAPACITY];
} SoundDeviceInfo;

/* Audio of one callback; 24 bytes. data holds frameCount frames of the
 * device's negotiated format, interleaved, as the endpoint has them. */
typedef struct AudioBufferRecord {
    uint32_t contextId;
    uint8_t flag;         /* playback: 0; capture and echo: undefined */
    uint8_t reserved0[3];
    void* data;
    uint32_t frameCount;
    uint32_t reserved1;
} AudioBufferRecord;

/* ---- Host callbacks ----------------------------------------------------- */

typedef void (*DeviceEventCallback)(void* hostContext, uint32_t kind,
                                    const char* deviceId, uint32_t value);
/* Returns the number of frames written from the start of record->data. */
typedef int32_t (*PlaybackCallback)(void* hostContext, const char* deviceId,
                                    AudioBufferRecord* record);
/* echo is NULL when no echo-reference audio goes with this packet. */
typedef void (*CaptureCallback)(void* hostContext, const char* deviceId,
                                AudioBufferRecord* capture,
                                AudioBufferRecord* echo);
typedef void (*LogCallback)(void* hostContext, const char* source,
                            const char* message, LogLevel level);
typedef void (*DeviceEnumCallback)(const SoundDeviceInfo* device,
                                   void* userContext);

/* The host's table; 40 bytes. It must stay valid and unchanged until
 * kvosoundbackend_finalize has returned. */
typedef struct SoundBackendCallbacks {
    void* hostContext;
    DeviceEventCallback deviceEventCallback; /* may be NULL */
    PlaybackCallback playbackCallback;       /* set before a playback start */
    CaptureCallback captureCallback;         /* set before a capture start */
    LogCallback logCallback;                 /* may be NULL */
} SoundBackendCallbacks;

/* ---- Calling back into the plug-in -------------------------------------
 *
 * A callback may call entry points of the backend that calls it, with
 * these rules. Threads: the host's own (the log callback inside an entry
 * point), a device thread (the capture and playback callbacks, under the
 * plug-in's hold of the DSP lock, and the log lines of a device), the event
 * thread (deviceEventCallback, no lock held) and the deletion worker (log
 * lines while it deletes closed devices).
 *
 * Works:
 *  - Device operations from an audio callback (its thread holds the DSP
 *    lock), for its own device and for others; from deviceEventCallback
 *    after kvosoundbackend_lockDSP; from a log line on the host's thread
 *    inside an entry point, which holds the lock. A device closed in such
 *    a call is gone at once: every later call for it, and the entry point
 *    in progress if it has not found the device yet, returns
 *    BACKEND_DEVICE_NOT_OPEN.
 *  - kvosoundbackend_waitForClosedDevices from deviceEventCallback, from a
 *    log line on the host's thread, and from the callback of a device that
 *    is not closed (it waits for the others).
 *  - A finalize on another host thread while deviceEventCallback closes a
 *    device and waits: devices closed there are deleted before finalize
 *    goes on. After finalize has begun, the event thread delivers only what
 *    was queued at that moment; a device operation from an audio callback
 *    made once finalize has taken the devices returns
 *    BACKEND_CALL_OUT_OF_ORDER.
 *
 * Refused at once with BACKEND_CALL_OUT_OF_ORDER and one log line (source
 * "WAS", level error), because the call would wait for the very thread it
 * runs on, or for a thread that waits for it:
 *  - kvosoundbackend_finalize from any callback, or from a log line inside
 *    another entry point: "finalize refused: called from a callback".
 *  - kvosoundbackend_waitForClosedDevices from the callback or a log line of
 *    a device that is closed (also when it is closed while the call waits),
 *    and from a log line of the deletion worker: "waitForClosedDevices
 *    refused: it would wait for this thread".
 *  - kvosoundbackend_lockDSP from a log line of a device in its open or
 *    start step (the host's thread waits for it, holding the lock), of a
 *    closed device, or of the deletion worker: "lockDSP refused: it could
 *    wait for this thread".
 *  - A device operation from a log line on a device thread or the deletion
 *    worker without the DSP lock of its own (some other thread's hold
 *    passes the count test): "device operation refused: this thread does
 *    not hold the DSP lock".
 *  - kvosoundbackend_unlockDSP inside an audio callback that would give up
 *    the plug-in's own hold: "unlockDSP refused: the hold is the plug-in's
 *    own".
 *
 * Cannot work, not detected:
 *  - kvosoundbackend_lockDSP from a log line on a running device's thread
 *    while a thread that holds the lock (a host thread, an audio callback)
 *    waits in kvosoundbackend_waitForClosedDevices for that device: both
 *    wait for ever. Take the lock in a log callback only where no thread
 *    waits for closed devices while holding it.
 *  - A callback that itself waits for another host thread that is inside an
 *    entry point waiting for this callback's thread (a lock of the host's
 *    own around both): the plug-in cannot see the host's locks.
 */

/* ---- Entry points ------------------------------------------------------- */

/* The fifteen entry points, in export order, as one list of
 * X(name, return type, parameter list), each name without its
 * "kvosoundbackend_" prefix. The prototypes and the PFN_ pointer types
 * below are made from it; a host that resolves the names with
 * GetProcAddress can expand it as well:
 *
 *     #define RESOLVE(name, ret, params)                         \
 *         api.name = (PFN_kvosoundbackend_##name)GetProcAddress( \
 *             module, "kvosoundbackend_" #name);
 *     SOUND_BACKEND_ENTRY_POINTS(RESOLVE)
 */
#define SOUND_BACKEND_ENTRY_POINTS(X)                                         \
    X(isSupported, int32_t, (void))                                           \
    X(getInfo, const SoundBackendInfo*, (void))                               \
    X(getErrorString, const char*, (int32_t code, const char** text))         \
    X(initialize, int32_t,                                                    \
      (void** backend, const SoundBackendCallbacks* callbacks))               \
    X(finalize, int32_t, (void* backend))                                     \
    X(lockDSP, int32_t, (void* backend))                                      \
    X(unlockDSP, int32_t, (void* backend))                                    \
    X(enumDevices, int32_t,                                                   \
      (void* backend, DeviceDirection direction, DeviceEnumCallback callback, \
       void* userContext))                                                    \
    X(getDefaultDevice, int32_t,                                              \
      (void* backend, DeviceDirection direction, SoundDeviceInfo* device))    \
    X(openDevice, int32_t,                                                    \
      (void* backend, DeviceDirection direction, const char* deviceId,        \
       uint32_t contextId, uint32_t* channels, uint32_t* bitsPerSample,       \
       uint32_t* sampleRate, uint32_t* channelMask))                          \
    X(closeDevice, int32_t,                                                   \
      (void* backend, DeviceDirection direction, const char* deviceId,        \
       uint32_t contextId))                                                   \
    X(startDevice, int32_t,                                                   \
      (void* backend, DeviceDirection direction, const char* deviceId,        \
       uint32_t contextId))                                                   \
    X(stopDevice, int32_t,                                                    \
      (void* backend, DeviceDirection direction, const char* deviceId,        \
       uint32_t contextId))                                                   \
    X(associateAECDevice, int32_t,                                            \
      (void* backend, const char* captureDeviceId, const char* echoDeviceId,  \
       uint32_t contextId, uint32_t* channels, uint32_t* bitsPerSample,       \
       uint32_t* sampleRate, uint32_t* echoContextId))                        \
    X(waitForClosedDevices, int32_t, (void* backend))

/* The prototypes: int32_t kvosoundbackend_isSupported(void); ... */
#define SOUND_BACKEND_PROTOTYPE_(name, ret, params) \
    ret kvosoundbackend_##name params;
SOUND_BACKEND_ENTRY_POINTS(SOUND_BACKEND_PROTOTYPE_)
#undef SOUND_BACKEND_PROTOTYPE_

/* Pointer types for hosts that resolve the names with GetProcAddress:
 * PFN_kvosoundbackend_isSupported ... */
#define SOUND_BACKEND_POINTER_TYPE_(name, ret, params) \
    typedef ret (*PFN_kvosoundbackend_##name) params;
SOUND_BACKEND_ENTRY_POINTS(SOUND_BACKEND_POINTER_TYPE_)
#undef SOUND_BACKEND_POINTER_TYPE_

/* ---- Compile-time checks of the binary layout (64-bit Windows) ---------- */

#ifdef __cplusplus
#define SOUND_BACKEND_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define SOUND_BACKEND_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

#if defined(_WIN64) || defined(__x86_64__) || defined(_M_X64)
SOUND_BACKEND_STATIC_ASSERT(sizeof(SoundBackendCallbacks) == 40, "callbacks 40");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendCallbacks, hostContext) == 0, "hostContext");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendCallbacks, deviceEventCallback) == 8, "deviceEventCallback");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendCallbacks, playbackCallback) == 16, "playbackCallback");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendCallbacks, captureCallback) == 24, "captureCallback");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendCallbacks, logCallback) == 32, "logCallback");

SOUND_BACKEND_STATIC_ASSERT(sizeof(SoundBackendInfo) == 24, "info 24");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendInfo, apiVersion) == 0, "apiVersion");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendInfo, name) == 8, "name");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundBackendInfo, priority) == 16, "priority");

SOUND_BACKEND_STATIC_ASSERT(sizeof(SoundDeviceInfo) == 504, "device info 504");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundDeviceInfo, idLength) == 0, "idLength");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundDeviceInfo, nameLength) == 1, "nameLength");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundDeviceInfo, reserved) == 2, "reserved");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundDeviceInfo, id) == 8, "id");
SOUND_BACKEND_STATIC_ASSERT(offsetof(SoundDeviceInfo, name) == 256, "device name");

SOUND_BACKEND_STATIC_ASSERT(sizeof(AudioBufferRecord) == 24, "record 24");
SOUND_BACKEND_STATIC_ASSERT(offsetof(AudioBufferRecord, contextId) == 0, "contextId");
SOUND_BACKEND_STATIC_ASSERT(offsetof(AudioBufferRecord, flag) == 4, "flag");
SOUND_BACKEND_STATIC_ASSERT(offsetof(AudioBufferRecord, data) == 8, "data");
SOUND_BACKEND_STATIC_ASSERT(offsetof(AudioBufferRecord, frameCount) == 16, "frameCount");

SOUND_BACKEND_STATIC_ASSERT(sizeof(DeviceDirection) == 1, "direction is one byte");
#endif

#ifdef __cplusplus
}
#endif

#endif /* WINDOWSAUDIOSESSION_SOUND_BACKEND_H */
