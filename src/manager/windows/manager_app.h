/* The start and end of the key manager: one instance per user (a second
 * start brings the running instance's main window to the front and ends),
 * GTK, the program's directory for the pictures, and the main window. */
#pragma once

#include <atomic>

#include "ko/main_tool_manager.h"
#include "ko/runtime.h"

/* The program's directory with its closing "/" from /proc/self/exe: 0, or
 * 0xFFFFFFFF when the link cannot be read or does not fit. */
u32 GetExePath(char *buffer, u32 size);

/* The per-user instance-event base name "0x%08x_Session_%s" of the product
 * id and the login name into 128 bytes; false without a login entry. */
bool KoManagerInstanceBase(u32 productId, char *out, u32 size);

class CManagerToolApp {
public:
    u32 LoadMgrCfgFile();
    u32 IsInstanceExisted(EnBool &existed);
    u32 SetInstanceExisted(EnBool);
    u32 ActivateExistedInstance();
    u32 Run();
    void WaitActiveEvent();
    static u32 WaitActiveEventThreadEntry(void *app);
    void Release();

    /* The whole program: always 0. */
    static int Main(int argc, char **argv);

private:
    bool BaseName(const char *suffix, char *out, u32 size);

    vorelin::IConfig *m_pConfig = nullptr;
    void *m_hInstance = nullptr;
    void *m_hActivate = nullptr;
    std::atomic<u32> m_bExit{0};
};
