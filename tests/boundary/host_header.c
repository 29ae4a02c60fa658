/*
 * The host header as a C host compiles it: ISO C11, pedantic, no Windows
 * header. Nothing here runs; the file builds only while the header is valid
 * C, its layout checks hold for a C compiler and each prototype has the type
 * of its pointer.
 */
#include "sound_backend.h"

/* The table a C host fills with GetProcAddress, one pointer per entry point. */
struct HostEntryPoints {
#define HOST_MEMBER(name, ret, params) PFN_kvosoundbackend_##name name;
    SOUND_BACKEND_ENTRY_POINTS(HOST_MEMBER)
#undef HOST_MEMBER
};

#define HOST_SAME_TYPE(name, ret, params)                               \
    _Static_assert(_Generic(&kvosoundbackend_##name,                    \
                            PFN_kvosoundbackend_##name: 1, default: 0), \
                   "kvosoundbackend_" #name);
SOUND_BACKEND_ENTRY_POINTS(HOST_SAME_TYPE)
#undef HOST_SAME_TYPE
