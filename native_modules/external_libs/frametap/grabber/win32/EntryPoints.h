// The entry points the display server binds at run time: FreeRDP for the RDP
// client and its bitmap codec, Direct3D 11 and DXGI for desktop duplication.
#pragma once
#include "DynamicFunction.h"

namespace kvr::entry {
extern DynamicFunction freerdp_check_fds;
extern DynamicFunction freerdp_connect;
extern DynamicFunction freerdp_context_new;
extern DynamicFunction freerdp_disconnect;
extern DynamicFunction freerdp_error_info;
extern DynamicFunction freerdp_input_send_keyboard_event;
extern DynamicFunction freerdp_input_send_mouse_event;
extern DynamicFunction freerdp_new;
extern DynamicFunction freerdp_shall_disconnect;
extern DynamicFunction getConnectionErrorCode;
extern DynamicFunction freerdp_keyboard_init;
extern DynamicFunction freerdp_set_param_uint32;
extern DynamicFunction CreateDXGIFactory1;
extern DynamicFunction D3D11CreateDevice;
extern DynamicFunction bitmap_decompress;
}  // namespace kvr::entry
