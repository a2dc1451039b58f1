// Built before main in this order and unloaded after it in reverse order:
// every listed library is loaded at start-up whether or not the run needs it.
#include "EntryPoints.h"

namespace kvr::entry {
DynamicFunction freerdp_check_fds("libfreerdp-core.dll", "freerdp_check_fds");
DynamicFunction freerdp_connect("libfreerdp-core.dll", "freerdp_connect");
DynamicFunction freerdp_context_new("libfreerdp-core.dll", "freerdp_context_new");
DynamicFunction freerdp_disconnect("libfreerdp-core.dll", "freerdp_disconnect");
DynamicFunction freerdp_error_info("libfreerdp-core.dll", "freerdp_error_info");
DynamicFunction freerdp_input_send_keyboard_event("libfreerdp-core.dll", "freerdp_input_send_keyboard_event");
DynamicFunction freerdp_input_send_mouse_event("libfreerdp-core.dll", "freerdp_input_send_mouse_event");
DynamicFunction freerdp_new("libfreerdp-core.dll", "freerdp_new");
DynamicFunction freerdp_shall_disconnect("libfreerdp-core.dll", "freerdp_shall_disconnect");
DynamicFunction getConnectionErrorCode("libfreerdp-core.dll", "getConnectionErrorCode");
DynamicFunction freerdp_keyboard_init("libfreerdp-locale.dll", "freerdp_keyboard_init");
DynamicFunction freerdp_set_param_uint32("libfreerdp-common.dll", "freerdp_set_param_uint32");
DynamicFunction CreateDXGIFactory1("Dxgi.DLL", "CreateDXGIFactory1");
DynamicFunction D3D11CreateDevice("D3D11.DLL", "D3D11CreateDevice");
DynamicFunction bitmap_decompress("libfreerdp-codec.dll", "bitmap_decompress");
}  // namespace kvr::entry
