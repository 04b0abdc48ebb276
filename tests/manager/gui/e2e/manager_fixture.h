// The key manager's main window in the test process, on an X server of the
// test's own, over the real libKoTokenCore of the build tree and simulated
// FAT and GM keys: the test plays the GTK thread (it runs the loop while it
// waits) and reads the widgets; the middleware's monitor thread and the
// window's worker run as in the program. PIN and message dialogs go to a
// scripted prompt server. Every test is a process of its own, so each has
// its own window, key daemon and runtime directory.
#pragma once

// Before X11's headers, whose macros clash with its names.
#include "simkey_harness.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <gdk/gdkx.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "detail_windows.h"
#include "gtk_ui_basic.h"
#include "ko/main_tool_manager.h"
#include "ko/manager_slot_api.h"
#include "ko/model_classes.h"
#include "main_window.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace mgrtest {

inline constexpr u32 kProductId = 0x53544444u;
inline const std::string kUserPin = "63028175", kAdminPin = "Q5w8E2r4";
// The application the middleware opens on a GM key: the configuration's
// default application name.
inline const std::string kApp = "VorelAppNetBankV2";
inline const char *const kFatPlug = "pid=c025 ifaces=hid cos=vendor";
inline const char *const kGmPlug = "pid=3125 ifaces=ccid cos=gm";

// Runs the GTK loop until done() holds, looking every periodMs; the bound
// only keeps a broken build from hanging the suite.
inline bool PumpUntil(const std::function<bool()> &done, int boundMs = 60000, int periodMs = 2)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        usleep(static_cast<useconds_t>(periodMs) * 1000);
    }
    return true;
}

inline std::string Hex(const std::vector<u8> &b)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (u8 v : b) {
        s += d[v >> 4];
        s += d[v & 15];
    }
    return s;
}

// A certificate for the subject, issued by a CA of its own (SM2 with SM3),
// valid from notBefore to notAfter (ASN.1 GeneralizedTime texts).
inline std::vector<u8> IssuedCert(const char *subjectCn, const char *issuerCn,
                                  const char *notBefore, const char *notAfter)
{
    EVP_PKEY *ca = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    EVP_PKEY *user = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
    X509 *x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 0x1234);
    ASN1_TIME_set_string_X509(X509_getm_notBefore(x), notBefore);
    ASN1_TIME_set_string_X509(X509_getm_notAfter(x), notAfter);
    X509_NAME *subject = X509_NAME_new();
    X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC, (const u8 *)"KoOrvex Test", -1, -1, 0);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, (const u8 *)subjectCn, -1, -1, 0);
    X509_NAME *issuer = X509_NAME_new();
    X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_ASC, (const u8 *)issuerCn, -1, -1, 0);
    X509_set_subject_name(x, subject);
    X509_set_issuer_name(x, issuer);
    X509_set_pubkey(x, user);
    X509_sign(x, ca, EVP_sm3());
    u8 *p = nullptr;
    const int n = i2d_X509(x, &p);
    std::vector<u8> der;
    if (n > 0)
        der.assign(p, p + n);
    OPENSSL_free(p);
    X509_NAME_free(subject);
    X509_NAME_free(issuer);
    X509_free(x);
    EVP_PKEY_free(ca);
    EVP_PKEY_free(user);
    return der;
}

// A row of the key tree: its text and whether it is a key (depth 0).
struct Row {
    std::string text;
    int depth;
    bool operator==(const Row &o) const { return text == o.text && depth == o.depth; }
};
inline std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << (r.depth ? "  " : "") << r.text;
}

class ManagerE2e : public ::testing::Test {
protected:
    void SetUp() override
    {
        char dir[] = "/tmp/ko-mgr-run-XXXXXX"; // 0700, as a runtime directory must be
        ASSERT_NE(mkdtemp(dir), nullptr);
        runtimeDir_ = dir;
        setenv("XDG_RUNTIME_DIR", dir, 1);
        ASSERT_TRUE(sim_.Start()) << sim_.error();
        xvfb_ = std::make_unique<kotest::XvfbDisplay>();
        ASSERT_TRUE(xvfb_->Ready()) << xvfb_->Why();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        snprintf(g_szExePath, sizeof g_szExePath, "%s/", KO_TEST_BIN);
        ASSERT_EQ(KoCommonLibInit(), KO_R_OK);
    }
    void TearDown() override
    {
        // As when the user closes the window: the worker and the middleware's
        // monitor end and the library is unloaded before the process ends.
        if (window_)
            window_->DoDestroy();
        prompt_.reset();
        KoCommonLibRelease();
        sim_.Stop();
        std::error_code ec;
        std::filesystem::remove_all(runtimeDir_, ec);
    }

    simkey::Control &ctl() { return sim_.ctl(); }
    bool Ok(const std::string &cmd) { return ctl().Command(cmd).substr(0, 2) == "ok"; }

    // A scripted prompt server answering the dialogs in this order.
    void Prompts(const std::vector<std::string> &answers)
    {
        prompt_.reset();
        prompt_ =
            std::make_unique<kotest::ScriptServer>(kotest::MainSessionName(kProductId), answers);
        ASSERT_TRUE(prompt_->Ready()) << prompt_->Why();
    }

    // A GM key with the default application and a container holding the
    // certificate (none when empty).
    void PlugGm(const std::string &serial, const std::vector<u8> &cert)
    {
        ASSERT_TRUE(Ok("plug serial=" + serial + " " + kGmPlug));
        SeedGm(serial, cert);
    }
    void SeedGm(const std::string &serial, const std::vector<u8> &cert)
    {
        ASSERT_TRUE(Ok("cos serial=" + serial + " app name=" + kApp + " admin=" + kAdminPin +
                       " user=" + kUserPin));
        ASSERT_TRUE(Ok("cos serial=" + serial + " cnt app=" + kApp + " name=CNT1" +
                       (cert.empty() ? "" : " sign=sm2 sign-cert=" + Hex(cert))));
    }
    // The simulated key's count of user-PIN attempts left.
    int UserLeft(const std::string &serial)
    {
        const std::string a =
            ctl().Command("cos serial=" + serial + " pin app=" + kApp + " which=user");
        const size_t at = a.find("left=");
        return at == std::string::npos ? -1 : atoi(a.c_str() + at + 5);
    }
    void PlugFat(const std::string &serial)
    {
        ASSERT_TRUE(Ok("plug serial=" + serial + " " + kFatPlug));
    }

    // Builds and shows the main window as the program does.
    void Start()
    {
        vorelin::SetMainToolManagerCreator(&CMainToolManagerStd::Make);
        config_ = vorelin::IManagerFactory::GetInstance()->CreateConfig(0);
        ASSERT_NE(config_, nullptr);
        vorelin::IMainToolManager *m =
            vorelin::IManagerFactory::GetInstance()->GetSingletonMainToolManager(config_);
        window_ = dynamic_cast<CMainToolManagerStd *>(m);
        ASSERT_NE(window_, nullptr);
        ASSERT_EQ(window_->DoModal(0), 1);
        // The middleware stays mapped after the window unloads it, so that
        // what it still holds is seen as held, not lost.
        library_ = dlopen(KO_TEST_BIN "/libKoTokenCore.so", RTLD_NOW | RTLD_NOLOAD);
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(window_->GetWindow()); }));
    }

    GtkWidget *W(const char *id)
    {
        return GTK_WIDGET(gtk_builder_get_object(window_->GetBuilder(), id));
    }
    GtkTreeView *Tree() { return GTK_TREE_VIEW(W("TREEVIEW_DEV_INFO")); }

    std::vector<Row> Rows()
    {
        std::vector<Row> rows;
        GtkTreeModel *model = gtk_tree_view_get_model(Tree());
        GtkTreeIter key;
        for (bool k = model && gtk_tree_model_get_iter_first(model, &key); k;
             k = gtk_tree_model_iter_next(model, &key)) {
            gchar *text = nullptr;
            gtk_tree_model_get(model, &key, 1, &text, -1);
            rows.push_back({text ? text : "", 0});
            g_free(text);
            GtkTreeIter cert;
            for (bool c = gtk_tree_model_iter_children(model, &cert, &key); c;
                 c = gtk_tree_model_iter_next(model, &cert)) {
                gtk_tree_model_get(model, &cert, 1, &text, -1);
                rows.push_back({text ? text : "", 1});
                g_free(text);
            }
        }
        return rows;
    }
    bool WaitRows(const std::function<bool(const std::vector<Row> &)> &ok, int boundMs = 60000)
    {
        return PumpUntil([&] { return ok(Rows()); }, boundMs);
    }
    size_t Count(const std::vector<Row> &rows, int depth)
    {
        size_t n = 0;
        for (const Row &r : rows)
            n += r.depth == depth;
        return n;
    }

    // Selects the n-th row (in the order of Rows()).
    void Select(size_t n)
    {
        GtkTreeModel *model = gtk_tree_view_get_model(Tree());
        size_t at = 0;
        GtkTreeIter key;
        for (bool k = gtk_tree_model_get_iter_first(model, &key); k;
             k = gtk_tree_model_iter_next(model, &key)) {
            if (at++ == n) {
                gtk_tree_selection_select_iter(gtk_tree_view_get_selection(Tree()), &key);
                return;
            }
            GtkTreeIter cert;
            for (bool c = gtk_tree_model_iter_children(model, &cert, &key); c;
                 c = gtk_tree_model_iter_next(model, &cert))
                if (at++ == n) {
                    gtk_tree_selection_select_iter(gtk_tree_view_get_selection(Tree()), &cert);
                    return;
                }
        }
        ADD_FAILURE() << "no row " << n;
    }
    void Unselect() { gtk_tree_selection_unselect_all(gtk_tree_view_get_selection(Tree())); }

    // The enabled state of the ten buttons, in the layout's order, once the
    // window has applied its rules to the current selection.
    std::vector<bool> Buttons()
    {
        // Two ticks of the timer: the rules are applied on the first.
        int ticks = 0;
        const guint id = g_timeout_add(
            110, [](gpointer p) -> gboolean { return ++*static_cast<int *>(p) < 2; }, &ticks);
        PumpUntil([&] { return ticks >= 2; });
        (void)id;
        std::vector<bool> out;
        for (const char *bid : kLayoutOrder)
            out.push_back(gtk_widget_is_sensitive(W(bid)));
        return out;
    }

    // Clicks a widget with the X pointer, as a user does.
    void Click(GtkWidget *w)
    {
        gint x = 0, y = 0;
        gdk_window_get_origin(w->window, &x, &y);
        x += w->allocation.x + w->allocation.width / 2;
        y += w->allocation.y + w->allocation.height / 2;
        kotest::Run("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y) +
                    " click 1");
    }

    // Saves a screenshot of the window into the build tree's artifacts.
    void Shot(GtkWidget *window, const std::string &name)
    {
        PumpUntil([] { return !gtk_events_pending(); }, 2000);
        gdk_window_process_all_updates();
        gdk_flush();
        const std::string id = std::to_string(GDK_WINDOW_XID(window->window));
        EXPECT_GT(kotest::Capture(id, std::string(KO_TEST_ARTIFACTS) + "/" + name + ".ppm"), 8u)
            << name;
    }

    // Clicks a button of the owner window and waits until the busy window
    // the click brings up has come and gone: while that modal window is up,
    // its grab keeps the next click from the owner's buttons. busy() tells
    // of work asked for and not yet done.
    bool ClickThroughBusy(GtkWidget *button, GtkWidget *owner, const std::function<bool()> &busy)
    {
        const auto busyUp = [&] {
            GtkWidget *grab = gtk_grab_get_current();
            return grab && grab != owner;
        };
        Click(button);
        if (!PumpUntil([&] { return busy() || busyUp(); }, 10000))
            return false;
        return PumpUntil([&] { return !busy() && !busyUp(); });
    }
    // An action's button: done once the worker has run it.
    bool Act(const char *button)
    {
        return ClickThroughBusy(W(button), window_->GetWindow(), [&] { return window_->Busy(); });
    }

    static constexpr const char *kLayoutOrder[10] = {
        "BUTTON_VERIFY_USER_PASSWORD", "BUTTON_CHANGE_USER_PASSWORD", "BUTTON_VIEW_USBKEY_INFO",
        "BUTTON_VIEW_CERTIFICATE",     "BUTTON_CHANGE_LABEL",         "BUTTON_INITIALIZE_USBKEY",
        "BUTTON_DELETE_CERTIFICATE",   "BUTTON_UNLOCK_USER_PIN",      "BUTTON_CHANGE_SO_PIN",
        "BUTTON_FINGERPRINT_MANAGER",
    };

    std::string runtimeDir_;
    simkey::Harness sim_;
    std::unique_ptr<kotest::XvfbDisplay> xvfb_;
    std::unique_ptr<kotest::ScriptServer> prompt_;
    vorelin::IConfig *config_ = nullptr;
    CMainToolManagerStd *window_ = nullptr;
    void *library_ = nullptr;
};

} // namespace mgrtest
