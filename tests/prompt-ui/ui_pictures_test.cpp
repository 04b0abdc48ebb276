// The pictures of the real KoPromptUI's dialogs under an X server of the
// test's own: every dialog with a logo shows the product logo of res/ pixel
// for pixel (an emblem, not a blank square), and the confirmation window the
// key or the fingerprint; each window is kept as a screenshot artifact.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <future>

#include "ko/slot.h"
#include "ko/ui_midware.h"
#include "ui_test_support.h"
#include "xvfb_display.h"

namespace {

std::string ResPath(const char *file)
{
    const std::string program = KO_TEST_PROMPT_UI;
    return program.substr(0, program.rfind('/')) + "/res/" + file;
}

// A picture as the dialogs load it: at its own size, or scaled to w x h.
GdkPixbuf *Load(const char *file, int w = 0, int h = 0)
{
    const std::string path = ResPath(file);
    return w ? gdk_pixbuf_new_from_file_at_scale(path.c_str(), w, h, FALSE, nullptr)
             : gdk_pixbuf_new_from_file(path.c_str(), nullptr);
}

// Whether the window shows the picture with its top left corner at (x0, y0).
bool Shows(const kotest::WindowImage &img, GdkPixbuf *pic, int x0, int y0)
{
    if (!pic)
        return false;
    const int w = gdk_pixbuf_get_width(pic), h = gdk_pixbuf_get_height(pic);
    if (img.width < x0 + w || img.height < y0 + h)
        return false;
    const int n = gdk_pixbuf_get_n_channels(pic), stride = gdk_pixbuf_get_rowstride(pic);
    const guchar *px = gdk_pixbuf_get_pixels(pic);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const guchar *p = px + y * stride + x * n;
            const unsigned long want = p[0] << 16 | p[1] << 8 | p[2];
            if (img.At(x0 + x, y0 + y) != want)
                return false;
        }
    }
    return true;
}

// Whether a square of one colour, side pixels wide, lies inside the area:
// what a missing picture or a picture with an empty place looks like.
bool BlankSquareIn(const kotest::WindowImage &img, int x0, int y0, int x1, int y1, int side = 20)
{
    for (int y = y0; y + side <= y1 && y + side <= img.height; ++y) {
        for (int x = x0; x + side <= x1 && x + side <= img.width; ++x) {
            bool uniform = true;
            for (int dy = 0; dy < side && uniform; ++dy)
                for (int dx = 0; dx < side && uniform; ++dx)
                    uniform = img.At(x + dx, y + dy) == img.At(x, y);
            if (uniform)
                return true;
        }
    }
    return false;
}

struct PictureCase {
    const char *name;
    u32 kind;
    u32 tipType;        // confirmation window only
    const char *second; // the key picture of the confirmation window
};

const PictureCase kPictures[] = {
    {"verify", UI_KIND_VERIFY_PIN, 0, nullptr},
    {"getpinconfirm", UI_KIND_GET_PIN, 0, nullptr},
    {"changepin", UI_KIND_CHANGE_PIN, 0, nullptr},
    {"unblock", UI_KIND_UNBLOCK_PIN, 0, nullptr},
    {"changelabel", UI_KIND_CHANGE_LABEL, 0, nullptr},
    {"confirm_key", UI_KIND_CONFIRM, 7, "USBKey_Confirm.png"},
    {"confirm_fingerprint", UI_KIND_CONFIRM, 15, "USBKey_Fingerprint_Confirm.gif"},
};

class UiPictures : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(xvfb_.Ready()) << xvfb_.Why();
        watch_ = std::make_unique<kotest::WindowWatch>();
        productId_ = kotest::UniqueProductId(0x70);
        UiMidwareInit(0, productId_, nullptr);
    }
    void TearDown() override
    {
        const u32 pid = kotest::ServerPidOf(kotest::MainSessionName(productId_));
        UiMidwareFinal();
        kotest::EndProcess(static_cast<pid_t>(pid));
    }
    // An asynchronous request of the kind; the confirmation window's tip.
    static tagBlkUiParam Request(const PictureCase &c)
    {
        tagBlkUiParam b = kotest::AsyncRequest(c.kind);
        if (c.kind == UI_KIND_CONFIRM) {
            b.unUiData.blkConfirmTip.enCTT = c.tipType;
            b.unUiData.blkConfirmTip.u4Countdown = 30;
        }
        return b;
    }
    kotest::XvfbDisplay xvfb_;
    std::unique_ptr<kotest::WindowWatch> watch_;
    u32 productId_ = 0;
};

TEST_F(UiPictures, DialogsShowTheLogoAndTheKeyPictures)
{
    GdkPixbuf *logo = Load("Logo_Long.bmp");
    ASSERT_NE(logo, nullptr);
    for (const PictureCase &c : kPictures) {
        SCOPED_TRACE(c.name);
        GdkPixbuf *second = c.second ? Load(c.second, 200, 100) : nullptr;
        tagBlkUiParam b = Request(c);
        ASSERT_TRUE(UiViewPrepare(&b));
        ASSERT_TRUE(UiViewShow(&b));
        const Window w = watch_->WaitShown([] { return false; });
        ASSERT_NE(w, 0u);
        const std::string id = std::to_string(w);
        // The window is drawn some time after it appears.
        kotest::WindowImage img;
        const bool drawn = watch_->Until(
            [&] {
                img = kotest::Grab(id);
                return Shows(img, logo, 0, 0) && (!second || Shows(img, second, 100, 140));
            },
            [] { return false; });
        kotest::Capture(id, std::string(KO_TEST_ARTIFACTS) + "/pictures_" + c.name + ".ppm");
        EXPECT_TRUE(drawn);
        EXPECT_FALSE(BlankSquareIn(img, 0, 0, 400, 48)); // the emblem, not a blank square
        EXPECT_TRUE(UiViewEnd(&b));
        EXPECT_TRUE(watch_->WaitNoneShown());
        if (second)
            g_object_unref(second);
    }
    g_object_unref(logo);
}

} // namespace
