// The fingerprint manager opened from the main window on a GM key that
// verifies by finger: a finger button registers its finger and, pressed
// again, deletes it; the verify button checks the finger on the key. The
// finger buttons' pictures, the counts and the tooltips follow what the key
// holds, and the window goes when its key is pulled out.
#include <string.h>

#include "manager_fixture.h"

namespace mgrtest {
namespace {

class FingerManagerE2e : public ManagerE2e {
protected:
    CFpManagerDlg *dlg = nullptr;

    // Opens the manager for the GM key, the one key plugged.
    void Open(const std::string &serial)
    {
        ASSERT_TRUE(Ok("plug serial=" + serial + " " + kGmPlug));
        ASSERT_TRUE(Ok("cos serial=" + serial + " set verify-mode=5"));
        SeedGm(serial, {});
        // The key reads the finger as soon as it is asked to.
        ASSERT_TRUE(Ok("button serial=" + serial + " mode=press after-polls=1"));
        Start();
        ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 1; }));
        Select(0);
        ASSERT_TRUE(Buttons()[9]) << "a finger key enables the fingerprint manager";
        dlg = window_->FingerWindow();
        Click(W("BUTTON_FINGERPRINT_MANAGER"));
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(dlg->GetWindow()); }));
    }
    GtkWidget *F(const char *id)
    {
        return GTK_WIDGET(gtk_builder_get_object(dlg->GetBuilder(), id));
    }
    GtkWidget *Finger(int n) { return F(("BUTTON_FP" + std::to_string(n)).c_str()); }
    const char *Text(const char *id) { return gtk_label_get_text(GTK_LABEL(F(id))); }

    // Clicks a button of the manager: done once the worker has run the
    // operation and the window has refreshed from the key (its busy window
    // goes only then).
    bool Press(GtkWidget *button)
    {
        return ClickThroughBusy(button, dlg->GetWindow(), [] { return false; });
    }

    // The picture a finger button shows: "registered", "none" or "other".
    std::string Picture(int n)
    {
        GtkWidget *image = gtk_button_get_image(GTK_BUTTON(Finger(n)));
        GdkPixbuf *shown = image ? gtk_image_get_pixbuf(GTK_IMAGE(image)) : nullptr;
        if (!shown)
            return "other";
        for (const char *kind : {"registered", "none"}) {
            const std::string file = std::string(KO_TEST_BIN "/res/") +
                                     (strcmp(kind, "none") ? "FP_SUCCESS.bmp" : "FP_NONE.bmp");
            GdkPixbuf *want = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
            const bool same =
                want && gdk_pixbuf_get_width(want) == gdk_pixbuf_get_width(shown) &&
                gdk_pixbuf_get_height(want) == gdk_pixbuf_get_height(shown) &&
                gdk_pixbuf_get_rowstride(want) == gdk_pixbuf_get_rowstride(shown) &&
                memcmp(gdk_pixbuf_get_pixels(want), gdk_pixbuf_get_pixels(shown),
                       gdk_pixbuf_get_rowstride(want) * gdk_pixbuf_get_height(want)) == 0;
            if (want)
                g_object_unref(want);
            if (same)
                return kind;
        }
        return "other";
    }
    std::vector<std::string> Pictures()
    {
        std::vector<std::string> out;
        for (int n = 1; n <= 10; ++n)
            out.push_back(Picture(n));
        return out;
    }
    bool OperationsEnabled(bool enabled)
    {
        for (const char *id : {"BUTTON_DEL_ALL_FINGER_PRINT", "BUTTON_VERIFY_FINGER_PRINT",
                               "BUTTON_UNLOCK_FINGER_PRINT"})
            if (gtk_widget_is_sensitive(F(id)) != enabled)
                return false;
        return true;
    }

    // The user's registered fingers as the key object lists them: (index, alias).
    std::vector<std::pair<int, std::string>> Enrolled(const std::string &serial)
    {
        std::vector<std::pair<int, std::string>> out;
        vorelin::IDeviceManager *dm =
            vorelin::IManagerFactory::GetInstance()->GetSingletonDeviceManager(config_);
        u32 position = 0;
        while (vorelin::ICryptDevice *d = dm->EnumDevice(position)) {
            char sn[64] = {0};
            BlkFpEnumInfoTag info;
            memset(&info, 0, sizeof info);
            info.u4Size = sizeof info;
            if (d->GetSn(sn, sizeof sn) == KO_R_OK && serial == sn &&
                d->EnumFingerPrintInfo(d->GetSlotId(), CFpManagerDlg::kUserFinger, &info) ==
                    KO_R_OK)
                for (u32 i = 0; i < info.u1Count && i < KO_FP_MAX_COUNT; ++i) {
                    // Entry i: four zero bytes at 13 + 22i, the finger, its alias.
                    const u8 *e = reinterpret_cast<const u8 *>(&info) + 13 + 22 * i;
                    out.emplace_back(e[4], std::string(reinterpret_cast<const char *>(e + 5),
                                                       strnlen((const char *)e + 5, 17)));
                }
            d->Release();
        }
        dm->Release();
        return out;
    }
};

const std::vector<std::string> kNone(10, "none");

TEST_F(FingerManagerE2e, RegistersVerifiesAndDeletesAFinger)
{
    Open("KOGMFP01");
    // The administrator's fingers first: none registered, nothing to operate.
    EXPECT_EQ(Pictures(), kNone);
    EXPECT_TRUE(OperationsEnabled(false));
    EXPECT_STREQ(Text("MAX_RETRY_TEXT"), "0");
    EXPECT_STREQ(Text("REMAINDE_TIMES_TEXT"), "0");

    // The user's fingers, read again at once.
    gtk_combo_box_set_active(GTK_COMBO_BOX(F("USER_TYPE_COMBOBX")), 1);
    EXPECT_EQ(Pictures(), kNone);

    // Finger 3: the user PIN, the key's window while it reads the finger,
    // the result; it is then registered as Finger3.
    Prompts({"pin:" + kUserPin, "hang", "button:0", // register
             "hang", "button:0",                    // verify
             "pin:" + kUserPin, "button:0"});       // delete (the PIN may be kept)
    ASSERT_TRUE(Press(Finger(3)));
    EXPECT_EQ(Enrolled("KOGMFP01"), (std::vector<std::pair<int, std::string>>{{2, "Finger3"}}));
    std::vector<std::string> one = kNone;
    one[2] = "registered";
    EXPECT_EQ(Pictures(), one);
    EXPECT_TRUE(OperationsEnabled(true));
    EXPECT_STRNE(Text("MAX_RETRY_TEXT"), "0");
    EXPECT_STREQ(Text("REMAINDE_TIMES_TEXT"), Text("MAX_RETRY_TEXT"));
    gchar *tip = gtk_widget_get_tooltip_text(Finger(3));
    ASSERT_NE(tip, nullptr);
    EXPECT_NE(strstr(tip, "Finger3"), nullptr) << tip;
    g_free(tip);
    Shot(dlg->GetWindow(), "fingerprint_manager");

    // The registered finger on the key verifies; the counts stay full.
    ASSERT_TRUE(Ok("cos serial=KOGMFP01 fp finger=2"));
    const std::string max = Text("MAX_RETRY_TEXT");
    ASSERT_TRUE(Press(F("BUTTON_VERIFY_FINGER_PRINT")));
    EXPECT_EQ(Text("REMAINDE_TIMES_TEXT"), max);

    // Pressed again: deleted.
    ASSERT_TRUE(Press(Finger(3)));
    EXPECT_TRUE(Enrolled("KOGMFP01").empty());
    EXPECT_EQ(Pictures(), kNone);
    EXPECT_TRUE(OperationsEnabled(false));

    // Its key pulled out: the window goes.
    ASSERT_TRUE(ctl().Unplug("KOGMFP01"));
    EXPECT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(dlg->GetWindow()); }));
}

} // namespace
} // namespace mgrtest
