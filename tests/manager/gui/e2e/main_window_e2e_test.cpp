// The main window over simulated FAT and GM keys: the tree follows the keys
// and their certificates, the buttons follow the selection, the actions run
// from the buttons against the card, and the detail windows show what the
// key and certificate hold and go when their key does.
#include "manager_fixture.h"

namespace mgrtest {
namespace {

const char kCertCn[] = "Alice Example";
const char kCaCn[] = "KoOrvex Test CA";
// A certificate row: its common name as the subject gives it, and its validity.
const std::string kCertRow = "CN=" + std::string(kCertCn) + "(20260115-20360115)";

std::vector<u8> AliceCert()
{
    return IssuedCert(kCertCn, kCaCn, "20260115120000Z", "20360115120000Z");
}

// The label a simulated key shows first is its serial number or a name of
// the model's; what matters here is that both keys and the certificate are
// listed, the certificate under the GM key.
TEST_F(ManagerE2e, ShowsBothKeysAndTheCertificate)
{
    PlugFat("KOFAT0001");
    PlugGm("KOGM0001", AliceCert());
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) {
        return Count(r, 0) == 2 && Count(r, 1) == 1;
    })) << ::testing::PrintToString(Rows());
    const std::vector<Row> rows = Rows();
    const auto cert = std::find(rows.begin(), rows.end(), Row{kCertRow, 1});
    ASSERT_NE(cert, rows.end()) << ::testing::PrintToString(rows);
    Select(static_cast<size_t>(cert - rows.begin()));
    Buttons();
    Shot(window_->GetWindow(), "main_window");
}

TEST_F(ManagerE2e, PlugAndPullUpdateTheTree)
{
    PlugGm("KOGM0002", AliceCert());
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 1; }));
    PlugFat("KOFAT0002");
    EXPECT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 2; }))
        << ::testing::PrintToString(Rows());
    Select(0);
    Buttons();
    Shot(window_->GetWindow(), "main_window_two_keys");
    ASSERT_TRUE(ctl().Unplug("KOGM0002"));
    EXPECT_TRUE(WaitRows([&](const std::vector<Row> &r) {
        return Count(r, 0) == 1 && Count(r, 1) == 0;
    })) << ::testing::PrintToString(Rows());
    ASSERT_TRUE(ctl().Unplug("KOFAT0002"));
    EXPECT_TRUE(WaitRows([&](const std::vector<Row> &r) { return r.empty(); }));
    // No key: the scroll bars are off and every button is disabled.
    GtkPolicyType h, v;
    gtk_scrolled_window_get_policy(GTK_SCROLLED_WINDOW(W("SCROLLED_WINDOW")), &h, &v);
    EXPECT_EQ(h, GTK_POLICY_NEVER);
    EXPECT_EQ(v, GTK_POLICY_NEVER);
    EXPECT_EQ(Buttons(), std::vector<bool>(10, false));
}

TEST_F(ManagerE2e, ButtonsFollowTheSelection)
{
    ASSERT_TRUE(Ok("plug serial=KOGM0003 " + std::string(kGmPlug)));
    // The GM key verifies by finger: only it enables the fingerprint manager.
    ASSERT_TRUE(Ok("cos serial=KOGM0003 set verify-mode=5"));
    SeedGm("KOGM0003", AliceCert());
    PlugFat("KOFAT0003");
    Start();
    ASSERT_TRUE(
        WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 2 && Count(r, 1) == 1; }));
    std::vector<Row> rows = Rows();
    const size_t certAt = std::find(rows.begin(), rows.end(), Row{kCertRow, 1}) - rows.begin();
    ASSERT_LT(certAt, rows.size());
    const size_t gmAt = certAt - 1;
    const size_t fatAt = gmAt == 0 ? 2 : 0;

    // Layout order: verify, change PIN, key info, view cert, label,
    // initialise, delete cert, unlock, admin PIN, fingerprint.
    using B = std::vector<bool>;
    struct Case {
        const char *what;
        long row; // -1: nothing selected
        B enabled;
    };
    const Case cases[] = {
        {"nothing", -1, B(10, false)},
        {"FAT key", (long)fatAt, B{1, 1, 1, 0, 1, 1, 0, 1, 1, 0}},
        {"GM key", (long)gmAt, B{1, 1, 1, 0, 1, 1, 0, 1, 1, 1}},
        {"certificate", (long)certAt, B{1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    // A key whose names are still being read shows in the tree before they
    // are; the refresh once they are read selects the first row when none
    // is selected. The selection is made again until the window shows the
    // rules applied to it.
    for (const Case &c : cases) {
        std::vector<bool> shown;
        PumpUntil([&] {
            if (c.row < 0)
                Unselect();
            else
                Select(static_cast<size_t>(c.row));
            shown = Buttons();
            return shown == c.enabled;
        });
        EXPECT_EQ(shown, c.enabled) << c.what;
    }
}

TEST_F(ManagerE2e, VerifyAndChangePinFromTheButtons)
{
    PlugGm("KOGM0004", {});
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 1; }));
    Select(0);
    ASSERT_EQ(UserLeft("KOGM0004"), 10);

    // The dialogs of the five actions below, in order: a wrong PIN costs an
    // attempt and the dialog, asked again, is cancelled; the right one gives
    // every attempt back; once changed, the old PIN is wrong and the new one
    // right.
    const std::string newPin = "58294716";
    Prompts({"pin:11112222", "button:1", "cancel",         //
             "pin:" + kUserPin, "button:0",                //
             "pin:" + kUserPin + "/" + newPin, "button:0", //
             "pin:" + kUserPin, "button:1", "cancel",      //
             "pin:" + newPin, "button:0"});
    Buttons();
    ASSERT_TRUE(Act("BUTTON_VERIFY_USER_PASSWORD"));
    EXPECT_EQ(UserLeft("KOGM0004"), 9);
    ASSERT_TRUE(Act("BUTTON_VERIFY_USER_PASSWORD"));
    EXPECT_EQ(UserLeft("KOGM0004"), 10);
    ASSERT_TRUE(Act("BUTTON_CHANGE_USER_PASSWORD"));
    ASSERT_TRUE(Act("BUTTON_VERIFY_USER_PASSWORD"));
    EXPECT_EQ(UserLeft("KOGM0004"), 9) << "the old PIN still verifies";
    ASSERT_TRUE(Act("BUTTON_VERIFY_USER_PASSWORD"));
    EXPECT_EQ(UserLeft("KOGM0004"), 10);
}

TEST_F(ManagerE2e, ChangeLabelRenamesTheKeyRow)
{
    PlugGm("KOGM0005", {});
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 1; }));
    Select(0);
    Prompts({"label:Office Key/" + kUserPin, "pin:" + kUserPin, "ok", "ok"});
    Buttons();
    ASSERT_TRUE(Act("BUTTON_CHANGE_LABEL"));
    EXPECT_TRUE(WaitRows([&](const std::vector<Row> &r) {
        return r.size() == 1 && r[0].text == "Office Key";
    })) << ::testing::PrintToString(Rows());
}

TEST_F(ManagerE2e, DeleteCertificateFromTheButton)
{
    PlugGm("KOGM0006", AliceCert());
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 1) == 1; }));
    Select(1);
    Prompts({"pin:" + kUserPin, "button:0"});
    Buttons();
    ASSERT_TRUE(Act("BUTTON_DELETE_CERTIFICATE"));
    EXPECT_TRUE(WaitRows([&](const std::vector<Row> &r) {
        return Count(r, 0) == 1 && Count(r, 1) == 0;
    })) << ::testing::PrintToString(Rows());
    // The key that held it is selected.
    GtkTreeIter row;
    GtkTreeModel *model = nullptr;
    ASSERT_TRUE(gtk_tree_selection_get_selected(gtk_tree_view_get_selection(Tree()), &model, &row));
    EXPECT_FALSE(gtk_tree_model_iter_has_child(model, &row));
}

const char *LabelText(CWindow *w, const char *id)
{
    return gtk_label_get_text(GTK_LABEL(gtk_builder_get_object(w->GetBuilder(), id)));
}

TEST_F(ManagerE2e, CertificateDetailsShowTheCertificateAndGoWithAKey)
{
    PlugGm("KOGM0007", AliceCert());
    PlugFat("KOFAT0007");
    Start();
    ASSERT_TRUE(
        WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 2 && Count(r, 1) == 1; }));
    std::vector<Row> rows = Rows();
    Select(std::find(rows.begin(), rows.end(), Row{kCertRow, 1}) - rows.begin());
    Buttons();
    Click(W("BUTTON_VIEW_CERTIFICATE"));
    CertInfoDlg *dlg = window_->CertWindow();
    ASSERT_TRUE(
        PumpUntil([&] { return dlg->GetWindow() && gtk_widget_get_mapped(dlg->GetWindow()); }));
    EXPECT_STREQ(LabelText(dlg, "SUBJECT_LABEL_TEXT"), kCertCn);
    EXPECT_STREQ(LabelText(dlg, "ISSURE_LABEL_TEXT"), kCaCn);
    EXPECT_STREQ(LabelText(dlg, "VALIDITY_LABEL_TEXT"), "2026/01/15-2036/01/15");
    Shot(dlg->GetWindow(), "certificate_details");

    // Any key pulled out closes it, even one that did not hold the certificate.
    ASSERT_TRUE(ctl().Unplug("KOFAT0007"));
    EXPECT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(dlg->GetWindow()); }));
}

TEST_F(ManagerE2e, DeviceStatusShowsTheKeyAndGoesWithIt)
{
    PlugGm("KOGM0008", {});
    PlugFat("KOFAT0008");
    ASSERT_TRUE(Ok("cos serial=KOGM0008 pin app=" + kApp + " which=user left=7"));
    Start();
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 2; }));
    // The GM key's row: the one whose status shows its serial number.
    CDevStatusInfoDlg *dlg = window_->DeviceWindow();
    bool found = false;
    for (size_t i = 0; i < 2 && !found; ++i) {
        Select(i);
        Buttons();
        Click(W("BUTTON_VIEW_USBKEY_INFO"));
        ASSERT_TRUE(PumpUntil([&] { return gtk_widget_get_mapped(dlg->GetWindow()); }));
        found = std::string(LabelText(dlg, "USBKEY_SERIAL_NUM_TEXT")) == "KOGM0008";
        if (!found) {
            dlg->DoDelete();
            PumpUntil([&] { return !gtk_widget_get_mapped(dlg->GetWindow()); });
        }
    }
    ASSERT_TRUE(found);
    EXPECT_STREQ(LabelText(dlg, "USBKEY_MODEL_NUM_TEXT"), "USBKey");
    EXPECT_STREQ(LabelText(dlg, "MANAGER_TOOL_VERSION_TEXT"), "6.3.0.3");
    EXPECT_STRNE(LabelText(dlg, "PIN_REMAINDER_TEXT"), "");
    Shot(dlg->GetWindow(), "device_status");
    // The count is the key's, as the slot service gives it when the window
    // is shown.
    vorelin::IDeviceManager *dm =
        vorelin::IManagerFactory::GetInstance()->GetSingletonDeviceManager(config_);
    u32 position = 0, remaining = 0xFFFF;
    while (vorelin::ICryptDevice *d = dm->EnumDevice(position)) {
        char sn[64] = {0};
        if (d->GetSn(sn, sizeof sn) == KO_R_OK && std::string(sn) == "KOGM0008")
            d->GetPinInfo(1, nullptr, &remaining, nullptr);
        d->Release();
    }
    dm->Release();
    EXPECT_EQ(LabelText(dlg, "PIN_REMAINDER_TEXT"), std::to_string(remaining));
    EXPECT_STREQ(LabelText(dlg, "PIN_REMAINDER_TEXT"), "7");

    // Another key's removal leaves it; its own key's removal hides it.
    ASSERT_TRUE(ctl().Unplug("KOFAT0008"));
    ASSERT_TRUE(WaitRows([&](const std::vector<Row> &r) { return Count(r, 0) == 1; }));
    EXPECT_TRUE(gtk_widget_get_visible(dlg->GetWindow()));
    ASSERT_TRUE(ctl().Unplug("KOGM0008"));
    EXPECT_TRUE(PumpUntil([&] { return !gtk_widget_get_visible(dlg->GetWindow()); }));
}

} // namespace
} // namespace mgrtest
