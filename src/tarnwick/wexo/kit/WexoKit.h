// The kit's whole interface to its host: seven plain C functions. Every result
// reaches the host as a JSON reply through the registered handler; no function
// returns a status.
#pragma once
#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define WEXOKIT_CALL __stdcall
#else
#define WEXOKIT_CALL
#endif

#if defined(_WIN32)
#define WEXOKIT_API __declspec(dllexport)
#else
#define WEXOKIT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// text: a zero-terminated JSON reply owned by the kit, valid during the call;
// statusCode: 0 for success, else the reply family's failure code.
typedef void(WEXOKIT_CALL* WexoKitEventHandler)(const char* text, int32_t statusCode);

WEXOKIT_API void WEXOKIT_CALL setWexoKitEventHandler(WexoKitEventHandler handler);
WEXOKIT_API void WEXOKIT_CALL configureWexoKit(const char* json);
WEXOKIT_API void WEXOKIT_CALL getNetworkInterfaces(void);
WEXOKIT_API void WEXOKIT_CALL startWexoKit(void);
WEXOKIT_API void WEXOKIT_CALL refreshWexoKitDiscovery(void);
WEXOKIT_API void WEXOKIT_CALL stopWexoKit(void);
WEXOKIT_API const char* WEXOKIT_CALL getWexoKitVersion(void);

#ifdef __cplusplus
}
#endif
