// A test-only plug-in that calls a host function the stand-in host does not
// provide: loading it must fail, naming the function, rather than run with a
// null routine. (Native only: a Windows DLL with an unresolved import cannot
// be linked at all.)
#include "host/max_api.h"

extern "C" void* outlet_new(void* x, const char* type);

QZ_PLUGIN_EXPORT void ext_main(void*) { outlet_new(nullptr, nullptr); }
