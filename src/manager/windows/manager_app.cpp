#include "manager_app.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "display_loss.h"
#include "gtk_ui_basic.h"
#include "ko/ipc.h"
#include "main_window.h"

using namespace vorelin;

#define APP_LOG(level, ...) KoLogEx((level), __FILE__, __LINE__, __VA_ARGS__)

namespace {
constexpr u32 kProductIdItem = 0x0004000E;
constexpr u32 kBaseNameSize = 128;
} // namespace

u32 GetExePath(char *buffer, u32 size)
{
    if (!buffer || size < 2)
        return 0xFFFFFFFFu;
    const ssize_t n = readlink("/proc/self/exe", buffer, size - 1);
    if (n < 0 || static_cast<u32>(n) >= size - 1)
        return 0xFFFFFFFFu;
    buffer[n] = '\0';
    char *slash = strrchr(buffer, '/');
    if (slash)
        slash[1] = '\0';
    return 0;
}

bool KoManagerInstanceBase(u32 productId, char *out, u32 size)
{
    const struct passwd *pw = getpwuid(getuid());
    if (!pw || !pw->pw_name)
        return false;
    const int n = snprintf(out, size, "0x%08x_Session_%s", productId, pw->pw_name);
    return n > 0 && static_cast<u32>(n) < size;
}

bool CManagerToolApp::BaseName(const char *suffix, char *out, u32 size)
{
    char base[kBaseNameSize];
    const u32 productId = m_pConfig ? m_pConfig->GetU4(kProductIdItem, 0u) : 0;
    if (!KoManagerInstanceBase(productId, base, sizeof base))
        return false;
    const int n = snprintf(out, size, "%s%s", base, suffix);
    return n > 0 && static_cast<u32>(n) < size;
}

u32 CManagerToolApp::LoadMgrCfgFile()
{
    u32 language = 0;
    KoOsGetLanguage(&language);
    m_pConfig = IManagerFactory::GetInstance()->CreateConfig(language);
    if (m_pConfig) {
        m_pConfig->GetProductLanguage(&language);
        m_pConfig->SetLanguage(language);
    }
    APP_LOG(KO_LOG_INFO,
            "CManagerToolApp::LoadUICfgFile()->Get current product language setting. Lang ID: %d!",
            (int)language);
    return 1;
}

u32 CManagerToolApp::IsInstanceExisted(EnBool &existed)
{
    char name[kBaseNameSize + 16];
    if (!BaseName("_Man", name, sizeof name))
        return 0;
    void *marker = nullptr;
    if (KoEventOpen(name, &marker) != KO_R_OK)
        return 0;
    // Held until the app is released, as the running instance's marker is.
    m_hInstance = marker;
    existed = 1;
    return 1;
}

u32 CManagerToolApp::SetInstanceExisted(EnBool)
{
    char name[kBaseNameSize + 16];
    if (!BaseName("_Man", name, sizeof name))
        return 0;
    void *marker = nullptr;
    u32 rv = KoEventCreate(name, &marker);
    if (rv != KO_R_OK)
        APP_LOG(KO_LOG_WARN,
                "KoEventCreate\xA3\xBA"
                "creat Mutex signal fault:%08x",
                rv);
    strcat(name, "_Event");
    rv = KoEventCreate(name, &m_hActivate);
    if (rv != KO_R_OK)
        APP_LOG(KO_LOG_WARN, "KoEventCreate creat Event signal fault:%08x", rv);
    if (!marker)
        return 0;
    m_hInstance = marker;
    return 1;
}

u32 CManagerToolApp::ActivateExistedInstance()
{
    APP_LOG(KO_LOG_ERROR, "CManagerToolApp::ActivateExistedInstance enter...");
    char name[kBaseNameSize + 16];
    if (!BaseName("_Man_Event", name, sizeof name))
        return 0;
    void *event = nullptr;
    u32 rv = KoEventOpen(name, &event);
    if (rv != KO_R_OK) {
        APP_LOG(KO_LOG_WARN, "KoEventOpen fault:%08x", rv);
        return 0;
    }
    rv = KoEventSet(event);
    if (rv != KO_R_OK)
        APP_LOG(KO_LOG_WARN, "KoEventSet fault:%08x", rv);
    KoEventClose(event);
    APP_LOG(KO_LOG_ERROR, "CManagerToolApp::ActivateExistedInstance leave...");
    return 1;
}

u32 CManagerToolApp::WaitActiveEventThreadEntry(void *app)
{
    static_cast<CManagerToolApp *>(app)->WaitActiveEvent();
    return 0;
}

void CManagerToolApp::WaitActiveEvent()
{
    IMainToolManager *window =
        IManagerFactory::GetInstance()->GetSingletonMainToolManager(m_pConfig);
    u32 failures = 0;
    while (m_bExit == 0) {
        if (!m_hActivate)
            break; // nothing can ever be signalled
        const u32 rv = KoEventWait(m_hActivate, 0xFFFFFFFFu);
        if (m_bExit != 0)
            break; // woken to end (see Run)
        if (rv == KO_R_OK) {
            failures = 0;
            APP_LOG(KO_LOG_INFO, "CManagerToolApp::WaitActiveEvent get activate event");
            KoEventReset(m_hActivate);
            if (window)
                window->Activate(1);
        } else if (rv != KO_R_TIMEOUT) {
            APP_LOG(KO_LOG_WARN, "CManagerToolApp::WaitActiveEvent call KoEventWait fault:%08x",
                    rv);
            // A wait that fails for good must not spin.
            usleep(++failures < 10 ? 10 * 1000 : 1000 * 1000);
        }
    }
    if (window)
        window->Release();
}

u32 CManagerToolApp::Run()
{
    APP_LOG(KO_LOG_ERROR, "CManagerToolApp::Run() enter");
    u32 result = 0;
    IMainToolManager *manager =
        IManagerFactory::GetInstance()->GetSingletonMainToolManager(m_pConfig);
    CMainToolManagerStd *window = dynamic_cast<CMainToolManagerStd *>(manager);
    BlkThreadTag *activation = nullptr;
    if (window) {
        if (KoThreadBegin(WaitActiveEventThreadEntry, this, &activation) != KO_R_OK)
            activation = nullptr;
        if (window->DoModal(0)) {
            gtk_main();
            result = 1;
        }
    }
    // The thread waits on the activation event, which Release closes, and
    // reads this object, which ends with Main: it ends first. The event
    // wakes it (as a second start would); it sees the exit and returns.
    if (activation) {
        m_bExit = 1;
        if (KoEventSet(m_hActivate) != KO_R_OK)
            APP_LOG(KO_LOG_WARN, "CManagerToolApp::Run cannot wake the activation thread");
        KoThreadEnd(activation);
    }
    if (manager)
        manager->Release();
    if (m_pConfig) {
        m_pConfig->Release();
        m_pConfig = nullptr;
    }
    APP_LOG(KO_LOG_ERROR, "CManagerToolApp::Run() leave");
    return result;
}

void CManagerToolApp::Release()
{
    if (m_hInstance)
        KoEventClose(m_hInstance);
    if (m_hActivate)
        KoEventClose(m_hActivate);
    m_hInstance = m_hActivate = nullptr;
}

int CManagerToolApp::Main(int argc, char **argv)
{
    CManagerToolApp app;
    APP_LOG(KO_LOG_ERROR, "main enter...");
    SetMainToolManagerCreator(&CMainToolManagerStd::Make);
    if (KoCommonLibInit() != KO_R_OK) {
        APP_LOG(KO_LOG_WARN, "main KoCommServerInit fault...");
    } else {
        app.LoadMgrCfgFile();
        EnBool existed = 0;
        app.IsInstanceExisted(existed);
        if (existed == 1) {
            APP_LOG(KO_LOG_INFO, "Instance existed!");
            app.ActivateExistedInstance();
            app.Release();
        } else if (!app.SetInstanceExisted(0)) {
            APP_LOG(KO_LOG_INFO, "SetInstanceExisted fault!");
        } else {
            // The middleware starts (the library loaded, the keys opened)
            // while GTK starts and the main window is built; the window is
            // shown only once that start succeeded.
            IMainToolManager *manager =
                IManagerFactory::GetInstance()->GetSingletonMainToolManager(app.m_pConfig);
            CMainToolManagerStd *window = dynamic_cast<CMainToolManagerStd *>(manager);
            if (window)
                window->StartMiddleware();
            // The font map starts reading the font configuration on a thread
            // of its own; started now, that runs beside GTK's start and the
            // window's layout instead of holding up the window's first text
            // measurement.
            pango_cairo_font_map_get_default();
            // Without its X server the program ends at once: the middleware's
            // threads may be inside the libraries whose state an ordinary
            // end frees. Whoever started it from a terminal learns why no
            // window came.
            const bool shown = gtk_init_check(&argc, &argv);
            EndOnDisplayLoss("KoKeyManager");
            if (!shown) {
                TellNoDisplay("KoKeyManager", gdk_get_display_arg_name());
                EndForUnopenedDisplay();
            }
            memset(g_szExePath, 0, sizeof g_szExePath);
            if (GetExePath(g_szExePath, sizeof g_szExePath) != 0) {
                APP_LOG(KO_LOG_WARN, "main::GetExePath() fault...");
                if (window)
                    window->WaitMiddleware(); // nothing left running as the program ends
                app.Release();
            } else if (app.Run()) {
                app.Release();
            }
            if (manager)
                manager->Release();
        }
        if (app.m_pConfig) {
            app.m_pConfig->Release();
            app.m_pConfig = nullptr;
        }
    }
    APP_LOG(KO_LOG_ERROR, "main leave...");
    KoCommonLibRelease();
    return 0;
}
