/* A proxy/stub DLL of one flavour of UpdaterLib, built from the interface
 * compiler's fully interpreted proxy code, for the tests that run under
 * Wine: Wine's type-library marshaller refuses wide-string arguments, which
 * the type libraries rightly describe. Never installed. Its class id is
 * the one proxy_stub_registration.h registers. */

/* The class id is chosen before the proxy header reads it. */
#if defined(UPDATER_PROXY_SYSTEM)
#define PROXY_CLSID_IS                               \
  {                                                  \
    0x0CCFFC34, 0xDA89, 0x459D, {                    \
      0xB9, 0xF7, 0xEE, 0xFA, 0xCA, 0xFD, 0x3C, 0x3D \
    }                                                \
  }
#else
#define PROXY_CLSID_IS                               \
  {                                                  \
    0xF4FC8E21, 0x8B09, 0x4A62, {                    \
      0xAB, 0x14, 0xD0, 0xF9, 0x0F, 0x4E, 0x48, 0xC4 \
    }                                                \
  }
#endif

/* As the generated code has it, before the proxy header shapes its
 * tables by it. */
#define USE_STUBLESS_PROXY
#include <objbase.h>
#include <rpcproxy.h>

/* The interpreted proxies take IUnknown's methods from the RPC runtime,
 * which exports them without a declaration in the headers. */
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This,
                                                        REFIID riid,
                                                        void** object);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);

#if defined(UPDATER_PROXY_SYSTEM)
#include "updater_lib_system_dlldata.c"
#include "updater_lib_system_p.c"
#else
#include "updater_lib_user_dlldata.c"
#include "updater_lib_user_p.c"
#endif
