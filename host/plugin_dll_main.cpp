// Every Windows plug-in's own DllMain, compiled into each one.
//
// The C runtime's DLL entry calls DllMain. A plug-in that defines none gets
// it from the first library on the link line that has one, and the host's
// MaxAudio import library has one: the plug-in then imports DllMain from
// MaxAudio.dll, the host's entry runs with the plug-in's module handle, and a
// plug-in that needs nothing else of MaxAudio (qzmidi) still imports it. So
// each plug-in answers for itself, and does nothing: it keeps no per-thread
// or per-process state of its own.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
