// What the command host leaves behind of a request and its reply: once it
// has answered (the reply fetched, or replaced unfetched), no PIN, no data
// handed in to sign or decipher and no deciphered data is anywhere in this
// process's writable memory. The control functions are stand-ins that take
// the secrets where the slot service would, and answer deciphered data.
// The secrets exist only masked in this test, and its own copies (the
// request it builds, the reply it fetches) are wiped before each search.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forked_child.h"
#include "host_internal.h"
#include "register_capture.h"
#include "secret_request.h"

// A switch to a stack of the test's own is announced to AddressSanitizer.
#if defined(__SANITIZE_ADDRESS__)
#define KOTEST_ASAN_FIBERS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KOTEST_ASAN_FIBERS 1
#endif
#endif
#ifdef KOTEST_ASAN_FIBERS
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using namespace secrettest;

static constexpr MaskedSecret<17> kPin("Pq7!wipe-4a1f-K9");
static constexpr MaskedSecret<18> kNewPin("Nw3?wipe-8c2e-Z77");
static constexpr MaskedSecret<17> kSoPin("So5&wipe-1b6d-Xq");
// Data handed in to decipher and to sign, as bytes and in Base64.
static constexpr MaskedSecret<17> kCipher("Cipher<7f3a>Blk!");
static constexpr MaskedSecret<25> kCipherB64("Q2lwaGVyPDdmM2E+QmxrIQ==");
static constexpr MaskedSecret<17> kToSign("ToSign#4e8b#Data");
static constexpr MaskedSecret<25> kToSignB64("VG9TaWduIzRlOGIjRGF0YQ==");
// What the stand-in deciphers them to, as bytes and in Base64.
static constexpr MaskedSecret<24> kPlain("Plain~9d2c~Secret~Text!");
static constexpr MaskedSecret<33> kPlainB64("UGxhaW5+OWQyY35TZWNyZXR+VGV4dCE=");
// A text echoed back by "koLongDataTrans".
static constexpr MaskedSecret<20> kEcho("Echo%wipe%3f9e%Long");

// What the stand-ins were handed.
struct Seen {
    bool pin = false, newPin = false, soPin = false, cipher = false, toSign = false;
} g_seen;

// Leaves a copy of the PIN in a frame that has returned, as a callee does
// that spills it or whose first call the dynamic linker resolves; deeper
// than the rest of the request goes, so that nothing after overwrites it:
// only the host's clearing of the stack the request ran on takes it away.
__attribute__((noinline)) void LeaveInFrame(const char *pin)
{
    volatile char frame[16 * 1024];
    for (size_t i = 0; pin[i] != '\0'; ++i)
        frame[i] = pin[i];
}

u32 VerifyPin(const char *, u32, const char *pin)
{
    g_seen.pin = Equals(pin, kPin);
    LeaveInFrame(pin);
    return 0;
}

// Leaves the PIN in every vector register the processor has, as the
// string and copy functions of a processor with the widest ones do with
// what they moved. Its block is on the stack the host clears.
u32 VerifyPinInRegisters(const char *, u32, const char *pin)
{
    g_seen.pin = Equals(pin, kPin);
    alignas(64) volatile uint8_t block[64];
    for (size_t i = 0; i < sizeof block; ++i)
        block[i] = static_cast<uint8_t>(pin[i % kPin.size()]);
    regcapture::kotest_FillVectors(const_cast<const uint8_t *>(block), regcapture::VectorLevel());
    return 0;
}

u32 ChangePin(const char *, u32, const char *pin, const char *newPin)
{
    g_seen.pin = Equals(pin, kPin);
    g_seen.newPin = Equals(newPin, kNewPin);
    return 0;
}

u32 UnblockPin(const char *, const char *soPin, const char *newPin)
{
    g_seen.soPin = Equals(soPin, kSoPin);
    g_seen.newPin = Equals(newPin, kNewPin);
    return 0;
}

u32 AsymDec(const char *, const u8 *data, u32 length, u8 *out, u32 *size)
{
    g_seen.cipher = Equals(reinterpret_cast<const char *>(data), length, kCipher);
    if (*size < kPlain.size())
        return KO_R_BUFFER_TOO_SMALL;
    kPlain.WriteTo(reinterpret_cast<char *>(out));
    *size = static_cast<u32>(kPlain.size());
    return 0;
}

u32 SignData(const char *, u32, const u8 *data, u32 length, u8 *signature, u32 *size)
{
    g_seen.toSign = Equals(reinterpret_cast<const char *>(data), length, kToSign);
    memset(signature, 0x5C, 64);
    *size = 64;
    return 0;
}

class HostWipe : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = *KoStdCtrlFuncs();
        BlkCtrlFuncListTag &funcs = *KoStdCtrlFuncs();
        memset(&funcs, 0, sizeof funcs);
        funcs.u4Size = KO_CTRL_FUNC_LIST_SIZE; // bound: the host asks no library
        funcs.pfnKoCtrlVerifyPin = VerifyPin;
        funcs.pfnKoCtrlChangePin = ChangePin;
        funcs.pfnKoCtrlUnblockPin = UnblockPin;
        funcs.pfnKoCtrlAsymDec = AsymDec;
        funcs.pfnKoCtrlSignData = SignData;
        g_seen = Seen();
    }
    void TearDown() override { *KoStdCtrlFuncs() = saved_; }

private:
    BlkCtrlFuncListTag saved_{};
};

TEST_F(HostWipe, PinCommandsLeaveNoPin)
{
    {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyVerifyPin\",\"TabID\":\"1\",\"KeySn\":\"K1\",")
            .Text("\"PinType\":\"1\",\"Pin\":\"")
            .Secret(kPin)
            .Text("\"}");
        ReplyOf reply(request);
        ASSERT_TRUE(reply.Built());
        EXPECT_TRUE(reply.Has("\"StringResult\":\"00000000---\""));
        EXPECT_TRUE(g_seen.pin);
    }
    {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyChangePin\",\"KeySn\":\"K1\",\"PinType\":\"1\",\"Pin\":\"")
            .Secret(kPin)
            .Text("\",\"NewPin\":\"")
            .Secret(kNewPin)
            .Text("\"}");
        ReplyOf reply(request);
        EXPECT_TRUE(reply.Has("\"StringResult\":\"00000000---\""));
        EXPECT_TRUE(g_seen.pin && g_seen.newPin);
    }
    {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyUnblockPin\",\"KeySn\":\"K1\",\"SoPin\":\"")
            .Secret(kSoPin)
            .Text("\",\"NewPin\":\"")
            .Secret(kNewPin)
            .Text("\"}");
        ReplyOf reply(request);
        EXPECT_TRUE(reply.Has("\"StringResult\":\"00000000---\""));
        EXPECT_TRUE(g_seen.soPin && g_seen.newPin);
    }
    EXPECT_NO_COPY(kPin);
    EXPECT_NO_COPY(kNewPin);
    EXPECT_NO_COPY(kSoPin);
}

TEST_F(HostWipe, RequestsThatFailLeaveNoPin)
{
    // The reader gives up after the PIN: what it read of the request goes.
    const char *const tails[] = {"\"", "\",\"Bad\":\"\\q\"}", "\",\"Deep\":[[[[1}", "\"}"};
    for (const char *tail : tails) {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyVerifyPin\",\"KeySn\":\"K1\",\"Pin\":\"")
            .Secret(kPin)
            .Text(tail); // the last one lacks "PinType": the command fails
        ReplyOf reply(request);
        EXPECT_TRUE(reply.Built()) << tail;
        EXPECT_FALSE(reply.Has("00000000---")) << tail;
    }
    EXPECT_FALSE(g_seen.pin);
    EXPECT_NO_COPY(kPin);
}

// A decipher request whose ciphertext is a secret of the test.
void DecipherRequest(SecretRequest &request)
{
    request.Text("{\"Type\":\"koKeyAsymDec\",\"CertDn\":\"CN=a\",\"InputMsg\":\"")
        .Secret(kCipherB64)
        .Text("\"}");
}

TEST_F(HostWipe, PendingReplyHoldsNoPin)
{
    SecretRequest request;
    request.Text("{\"Type\":\"koKeyVerifyPin\",\"KeySn\":\"K1\",\"PinType\":\"1\",\"Pin\":\"")
        .Secret(kPin)
        .Text("\"}");
    ReplyOf reply(request, false);
    ASSERT_TRUE(reply.Built());
    EXPECT_TRUE(g_seen.pin);
    EXPECT_NO_COPY(kPin);
    KoStdDataStreamOut(nullptr, 0); // the caller lets it go unread
}

// What a command saw of a request of its own thread (a signal handler's,
// say) made while it ran.
struct AskedAgain {
    u32 asked = 0, fetched = 0;
    u32 size = 0xDEADBEEF;
    bool handedNothing = false;
} g_askedAgain;

u32 VerifyPinAskingAgain(const char *, u32, const char *pin)
{
    g_seen.pin = Equals(pin, kPin);
    AskedAgain &again = g_askedAgain;
    again.asked = KoStdDataStreamIn("{\"Type\":\"koKeyNew\",\"KeySn\":\"K2\"}", 0, &again.size);
    char got[64];
    memset(got, 0x7F, sizeof got);
    again.fetched = KoStdDataStreamOut(got, sizeof got);
    again.handedNothing = std::count(std::begin(got), std::end(got), 0x7F) == sizeof got;
    return 0;
}

// Calls made while a request runs are refused at once and touch nothing of
// its reply, which is answered as if they had not been made.
TEST_F(HostWipe, CallsDuringARequestAreRefused)
{
    KoStdCtrlFuncs()->pfnKoCtrlVerifyPin = VerifyPinAskingAgain;
    g_askedAgain = AskedAgain();
    SecretRequest request;
    request.Text("{\"Type\":\"koKeyVerifyPin\",\"TabID\":\"7\",\"KeySn\":\"K1\",")
        .Text("\"PinType\":\"1\",\"Pin\":\"")
        .Secret(kPin)
        .Text("\"}");
    ReplyOf reply(request);
    EXPECT_TRUE(g_seen.pin);
    EXPECT_EQ(g_askedAgain.asked, KO_R_NOT_FOUND);
    EXPECT_EQ(g_askedAgain.size, 0xDEADBEEF) << "a refused request set a reply size";
    EXPECT_EQ(g_askedAgain.fetched, KO_R_NOT_FOUND);
    EXPECT_TRUE(g_askedAgain.handedNothing);
    EXPECT_TRUE(reply.Has("{\"StringResult\":\"00000000---\",\"TabID\":\"7\","
                          "\"Type\":\"koKeyVerifyPin\"}"));
    EXPECT_NO_COPY(kPin);
}

TEST_F(HostWipe, DataInAndDecipheredDataOut)
{
    {
        SecretRequest request;
        DecipherRequest(request);
        ReplyOf reply(request);
        EXPECT_TRUE(reply.Has(kPlainB64));
        EXPECT_TRUE(g_seen.cipher);
    }
    {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeySign\",\"CertDn\":\"CN=a\",\"HashAlg\":\"0x00000000\",")
            .Text("\"InputMsg\":\"")
            .Secret(kToSignB64)
            .Text("\"}");
        ReplyOf reply(request);
        EXPECT_TRUE(reply.Has("00000000---"));
        EXPECT_TRUE(g_seen.toSign);
    }
    {
        SecretRequest request;
        request.Text("{\"Type\":\"koLongDataTrans\",\"InputMsg\":\"").Secret(kEcho).Text("\"}");
        ReplyOf reply(request);
        EXPECT_TRUE(reply.Has(kEcho));
    }
    EXPECT_NO_COPY(kCipher);
    EXPECT_NO_COPY(kCipherB64);
    EXPECT_NO_COPY(kToSign);
    EXPECT_NO_COPY(kToSignB64);
    EXPECT_NO_COPY(kPlain);
    EXPECT_NO_COPY(kPlainB64);
    EXPECT_NO_COPY(kEcho);
}

TEST_F(HostWipe, ReplyNeverFetchedGoesWithTheNextRequest)
{
    {
        SecretRequest request;
        DecipherRequest(request);
        ReplyOf unfetched(request, false);
        ASSERT_TRUE(unfetched.Built());
        EXPECT_TRUE(g_seen.cipher);
    }
    EXPECT_NO_COPY(kCipher);
    EXPECT_NO_COPY(kCipherB64);
    EXPECT_NE(CopiesOf(kPlainB64), "") << "the pending reply holds it until it goes";
    SecretRequest next;
    next.Text("{\"Type\":\"koNoSuchCommand\"}");
    ReplyOf reply(next);
    EXPECT_TRUE(reply.Has("E0600008"));
    EXPECT_NO_COPY(kPlain);
    EXPECT_NO_COPY(kPlainB64);
}

// A thread with less stack than the host clears after a command that calls
// out (64 KiB) is answered, and what its request left cleared, all the same.
TEST_F(HostWipe, RequestOnAThreadWithLittleStack)
{
    bool verified = false;
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *out) -> void * {
                      SecretRequest request;
                      request.Text("{\"Type\":\"koKeyVerifyPin\",\"KeySn\":\"K1\",")
                          .Text("\"PinType\":\"1\",\"Pin\":\"")
                          .Secret(kPin)
                          .Text("\"}");
                      ReplyOf reply(request);
                      *static_cast<bool *>(out) = reply.Has("\"StringResult\":\"00000000---\"");
                      return nullptr;
                  },
                  &verified),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(verified && g_seen.pin);
    EXPECT_NO_COPY(kPin);
}

// Runs body on a thread of its own, whose stack below its frames has
// held nothing before.
void OnFreshThread(void (*body)(void *), void *context)
{
    struct Call {
        void (*body)(void *);
        void *context;
    } call{body, context};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 1 << 20), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void *p) -> void * {
                      Call &c = *static_cast<Call *>(p);
                      c.body(c.context);
                      return nullptr;
                  },
                  &call),
              0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// What the host's entries leave in the registers they return with, and
// what the caller's next call, the first of a lazily bound function, then
// writes below the caller's frame: the resolver saves every register there.
regcapture::Areas *g_capture;

u32 InThenCapture(const char *request, u32 length, u32 *size)
{
    return regcapture::kotest_CallThenCapture(reinterpret_cast<const void *>(KoStdDataStreamIn),
                                              request, length, size, &g_capture->capture);
}

u32 OutThenCapture(void *destination, u32 size)
{
    return regcapture::kotest_CallThenCapture(reinterpret_cast<const void *>(KoStdDataStreamOut),
                                              destination, size, nullptr, &g_capture->capture);
}

struct AfterReturn {
    std::string pin, plain, callersPin; // where a piece of each was found
    bool verified = false, fetched = false, refused = false;
};

// 64 bytes of a secret, repeated, for the vector registers.
template <size_t N>
uint8_t *VectorBlockOf(const kotest::MaskedSecret<N> &secret)
{
    uint8_t *const block = static_cast<uint8_t *>(aligned_alloc(64, 64));
    for (size_t i = 0; i < 64; ++i)
        block[i] = secret.masked[i % secret.size()] ^ secret.kMask;
    return block;
}

void CaptureAfterReturns(void *out)
{
    AfterReturn &after = *static_cast<AfterReturn *>(out);
    {
        // The command leaves the PIN in every vector register.
        regcapture::FirstCall first(KO_FIRST_CALL_LIB);
        ASSERT_TRUE(first.fn()) << dlerror();
        regcapture::Areas areas(first.fn());
        g_capture = &areas;
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyVerifyPin\",\"KeySn\":\"K1\",\"PinType\":\"1\",\"Pin\":\"")
            .Secret(kPin)
            .Text("\"}");
        ReplyOf reply(request, true, {InThenCapture, KoStdDataStreamOut});
        after.pin = areas.PiecesOf(kPin);
        after.verified = reply.Has("\"StringResult\":\"00000000---\"");
    }
    {
        // The fetch of a reply that holds deciphered data, with that data
        // where the copy would leave it: in every vector register.
        regcapture::FirstCall first(KO_FIRST_CALL_LIB);
        ASSERT_TRUE(first.fn()) << dlerror();
        regcapture::Areas areas(first.fn());
        g_capture = &areas;
        uint8_t *const block = VectorBlockOf(kPlainB64);
        areas.capture.preload = block;
        SecretRequest request;
        DecipherRequest(request);
        ReplyOf reply(request, true, {KoStdDataStreamIn, OutThenCapture});
        ko::Wipe(block, 64);
        free(block);
        after.plain = areas.PiecesOf(kPlainB64);
        after.fetched = reply.Has(kPlainB64);
    }
    {
        // The deliverable's first request, with the caller's own copy of it
        // in every vector register: the first calls of the functions that
        // make the host's stack are resolved on the caller's stack.
        void *const bridge = dlopen(KO_HOST_BRIDGE_LIB, RTLD_LAZY | RTLD_LOCAL);
        ASSERT_TRUE(bridge) << dlerror();
        const secrettest::Host host{
            reinterpret_cast<u32 (*)(const char *, u32, u32 *)>(dlsym(bridge, "KoStdDataStreamIn")),
            reinterpret_cast<u32 (*)(void *, u32)>(dlsym(bridge, "KoStdDataStreamOut"))};
        ASSERT_TRUE(host.in && host.out);
        regcapture::FirstCall first(KO_FIRST_CALL_LIB);
        ASSERT_TRUE(first.fn()) << dlerror();
        regcapture::Areas areas(first.fn());
        uint8_t *const block = VectorBlockOf(kPin);
        areas.capture.preload = block;
        SecretRequest request; // not JSON: refused before any binding
        request.Text("{\"Type\":\"koKeyVerifyPin\",\"Pin\":\"").Secret(kPin);
        u32 size = 0;
        const u32 rv = regcapture::kotest_CallThenCapture(
            reinterpret_cast<const void *>(host.in), request.c_str(), 0, &size, &areas.capture);
        request.Wipe();
        ko::Wipe(block, 64);
        free(block);
        after.callersPin = areas.PiecesOf(kPin);
        std::vector<char> reply(size + 1, '\0');
        if (rv == 0)
            host.out(reply.data(), size);
        after.refused = strstr(reply.data(), "\"StringResult\":\"E0600007\"") != nullptr;
        dlclose(bridge);
    }
    g_capture = nullptr;
}

TEST_F(HostWipe, NothingLeftInRegistersForTheCallersNextFirstCall)
{
    KoStdCtrlFuncs()->pfnKoCtrlVerifyPin = VerifyPinInRegisters;
    AfterReturn after;
    OnFreshThread(CaptureAfterReturns, &after);
    EXPECT_TRUE(after.verified && g_seen.pin);
    EXPECT_EQ(after.pin, "") << "a piece of kPin is held at";
    EXPECT_TRUE(after.fetched && g_seen.cipher);
    EXPECT_EQ(after.plain, "") << "a piece of kPlainB64 is held at";
    EXPECT_TRUE(after.refused);
    EXPECT_EQ(after.callersPin, "") << "a piece of the caller's kPin is held at";
    EXPECT_NO_COPY(kPin);
    EXPECT_NO_COPY(kPlainB64);
}

// A request held in its command until the test lets it go: the command
// says it has begun, then waits for a lock the test holds on a file.
struct HeldCommand {
    int begun[2] = {-1, -1};
    int holder = -1, waiter = -1; // two opens of one file
} g_held;

u32 VerifyPinHeld(const char *, u32, const char *)
{
    const char begun = 1;
    if (write(g_held.begun[1], &begun, 1) != 1)
        return 1;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    return fcntl(g_held.waiter, F_OFD_SETLKW, &lock) == 0 ? 0 : 1;
}

// A PIN verification nested 999 deep (the object and 998 arrays), answered
// on a thread with a 64 KiB stack: more than such a stack holds, were the
// reading not on the host's stack.
std::string DeepRequestOnALittleStack()
{
    std::string failed;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    pthread_t thread;
    if (pthread_create(
            &thread, &attr,
            [](void *out) -> void * {
                SecretRequest request;
                request.Text("{\"Type\":\"koKeyVerifyPin\",\"Deep\":");
                for (int i = 0; i < 998; ++i)
                    request.Text("[");
                for (int i = 0; i < 998; ++i)
                    request.Text("]");
                request.Text(",\"KeySn\":\"K1\",\"PinType\":\"1\",\"Pin\":\"")
                    .Secret(kPin)
                    .Text("\"}");
                ReplyOf reply(request);
                if (!reply.Has("\"StringResult\":\"00000000---\""))
                    *static_cast<std::string *>(out) = "the deep request was not answered";
                return nullptr;
            },
            &failed) != 0)
        failed = "no thread";
    else
        pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    if (failed.empty() && !g_seen.pin)
        failed = "the command was not handed the PIN";
    const std::string held = CopiesOf(kPin);
    if (!held.empty())
        failed += " kPin is still held at" + held;
    return failed;
}

// Forked while another thread's request runs on the host's stack, a child
// has that stack to itself: that request is not the child's.
TEST_F(HostWipe, ChildForkedWhileAnotherThreadsRequestRuns)
{
    char path[] = "/tmp/ko-held-XXXXXX";
    g_held.holder = mkstemp(path);
    ASSERT_GE(g_held.holder, 0);
    g_held.waiter = open(path, O_RDWR | O_CLOEXEC);
    unlink(path);
    ASSERT_GE(g_held.waiter, 0);
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_len = 1;
    ASSERT_EQ(fcntl(g_held.holder, F_OFD_SETLK, &lock), 0);
    ASSERT_EQ(pipe(g_held.begun), 0);

    KoStdCtrlFuncs()->pfnKoCtrlVerifyPin = VerifyPinHeld;
    bool answered = false;
    std::thread held([&answered] {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyVerifyPin\",\"KeySn\":\"K1\",\"PinType\":\"1\",")
            .Text("\"Pin\":\"0000\"}");
        ReplyOf reply(request);
        answered = reply.Has("\"StringResult\":\"00000000---\"");
    });
    char begun = 0;
    ASSERT_EQ(read(g_held.begun[0], &begun, 1), 1);

    const std::string child = kotest::RunForkedChild([] {
        KoStdCtrlFuncs()->pfnKoCtrlVerifyPin = VerifyPin;
        return DeepRequestOnALittleStack();
    });

    lock.l_type = F_UNLCK;
    ASSERT_EQ(fcntl(g_held.holder, F_OFD_SETLK, &lock), 0);
    held.join();
    for (int fd : {g_held.begun[0], g_held.begun[1], g_held.holder, g_held.waiter})
        close(fd);
    g_held = HeldCommand();
    EXPECT_EQ(child, "");
    EXPECT_TRUE(answered);
}

// A command that takes a signal, whose handler forks on the thread's
// alternate signal stack: the child goes on with the request from there,
// its frames on the host's stack, when the handler returns.
pid_t g_forkedInHandler = -1;

void ForkInHandler(int)
{
    const int saved = errno;
    g_forkedInHandler = fork();
    errno = saved;
}

u32 VerifyPinForkingInASignal(const char *, u32, const char *pin)
{
    if (raise(SIGUSR1) != 0 || g_forkedInHandler < 0)
        return 1;
    // Read after the handler: in the child too, from this frame.
    g_seen.pin = Equals(pin, kPin);
    return g_seen.pin ? 0 : 2;
}

// A request after the child's first has returned is answered too.
bool LaterRequestAnswered()
{
    u32 size = 0;
    if (KoStdDataStreamIn("{\"Type\":\"koKeyNew\",\"KeySn\":\"K2\"}", 0, &size) != 0)
        return false;
    std::string reply(size, '\0');
    return KoStdDataStreamOut(&reply[0], size) == 0 &&
           reply.find("\"StringResult\":\"00000000---K2\"") != std::string::npos;
}

// Verifies kPin with this thread's signals handled on a stack of their own,
// forking in the handler (no other thread runs: the sanitizers' allocator
// takes no locks around a fork); a child reports by its exit status whether
// its reply is right and its next request answered, and ends here.
void RequestForkingInASignal(bool &answered)
{
    std::vector<char> altStack(256 * 1024);
    stack_t mine = {}, before = {};
    mine.ss_sp = altStack.data();
    mine.ss_size = altStack.size();
    struct sigaction onSignal = {}, previous = {};
    onSignal.sa_handler = ForkInHandler;
    onSignal.sa_flags = SA_ONSTACK;
    sigemptyset(&onSignal.sa_mask);
    if (sigaltstack(&mine, &before) != 0 || sigaction(SIGUSR1, &onSignal, &previous) != 0)
        return;
    const pid_t parent = getpid();
    {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyVerifyPin\",\"KeySn\":\"K1\",\"PinType\":\"1\",\"Pin\":\"")
            .Secret(kPin)
            .Text("\"}");
        ReplyOf reply(request);
        answered = reply.Has("\"StringResult\":\"00000000---\"");
    }
    if (getpid() != parent)
        _exit(answered && LaterRequestAnswered() ? 0 : 1);
    sigaction(SIGUSR1, &previous, nullptr);
    sigaltstack(&before, nullptr);
    // The signal's frame there saved the registers the request had used.
    ko::Wipe(altStack.data(), altStack.size());
}

TEST_F(HostWipe, ChildForkedFromASignalHandlerGoesOnWithItsRequest)
{
    KoStdCtrlFuncs()->pfnKoCtrlVerifyPin = VerifyPinForkingInASignal;
    g_forkedInHandler = -1;
    bool answered = false;
    RequestForkingInASignal(answered);
    EXPECT_TRUE(answered);
    ASSERT_GT(g_forkedInHandler, 0);
    int status = 0;
    ASSERT_EQ(waitpid(g_forkedInHandler, &status, 0), g_forkedInHandler);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child's request: status " << status;
    EXPECT_NO_COPY(kPin);
}

// A request answered on a coroutine, as a caller that runs its work on
// stacks of its own does. A coroutine library may carve those from the
// thread's stack: then the caller's live frames lie right below the
// coroutine's, and the host must leave them as they are.
constexpr size_t kCoroutineStack = 64 * 1024;
constexpr uint64_t kCanary = 0xC0FFEE0DDBA11ull;

// The coroutine's stack with a canary at each end.
struct CoroutineStack {
    uint64_t below[64];
    alignas(64) char stack[kCoroutineStack];
    uint64_t above[64];

    CoroutineStack()
    {
        std::fill(std::begin(below), std::end(below), kCanary);
        std::fill(std::begin(above), std::end(above), kCanary);
    }
    bool Intact() const
    {
        return std::count(std::begin(below), std::end(below), kCanary) == 64 &&
               std::count(std::begin(above), std::end(above), kCanary) == 64;
    }
};

struct Coroutine {
    ucontext_t caller{}, self{};
    bool verified = false;
    // AddressSanitizer's record of the caller's stack while the coroutine runs.
    void *callerFakeStack = nullptr;
    const void *callerStack = nullptr;
    size_t callerStackSize = 0;
} * g_coroutine;

void VerifyPinOnTheCoroutine()
{
    Coroutine &co = *g_coroutine;
#ifdef KOTEST_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(nullptr, &co.callerStack, &co.callerStackSize);
#endif
    {
        SecretRequest request;
        request.Text("{\"Type\":\"koKeyVerifyPin\",\"KeySn\":\"K1\",\"PinType\":\"1\",\"Pin\":\"")
            .Secret(kPin)
            .Text("\"}");
        ReplyOf reply(request);
        co.verified = reply.Has("\"StringResult\":\"00000000---\"");
    }
#ifdef KOTEST_ASAN_FIBERS
    // The coroutine ends: its fake stack goes.
    __sanitizer_start_switch_fiber(nullptr, co.callerStack, co.callerStackSize);
#endif
} // returns to co.caller

// Runs the coroutine on stack to its end, from frames below the stack's
// when it is carved from this thread's; false when a frame of this call was
// overwritten.
__attribute__((noinline)) bool RunCoroutine(CoroutineStack &stack, Coroutine &co)
{
    volatile uint64_t canary[32];
    for (volatile uint64_t &word : canary)
        word = kCanary;
    g_coroutine = &co;
    if (getcontext(&co.self) != 0)
        return false;
    co.self.uc_stack.ss_sp = stack.stack;
    co.self.uc_stack.ss_size = sizeof stack.stack;
    co.self.uc_link = &co.caller;
    makecontext(&co.self, VerifyPinOnTheCoroutine, 0);
#ifdef KOTEST_ASAN_FIBERS
    __sanitizer_start_switch_fiber(&co.callerFakeStack, stack.stack, sizeof stack.stack);
#endif
    const int rv = swapcontext(&co.caller, &co.self);
#ifdef KOTEST_ASAN_FIBERS
    __sanitizer_finish_switch_fiber(co.callerFakeStack, nullptr, nullptr);
#endif
    for (const volatile uint64_t &word : canary)
        if (word != kCanary)
            return false;
    return rv == 0;
}

TEST_F(HostWipe, RequestOnACoroutineStack)
{
    {
        SCOPED_TRACE("a stack carved from the thread's, the caller's frames below it");
        CoroutineStack carved;
        Coroutine co;
        EXPECT_TRUE(RunCoroutine(carved, co));
        EXPECT_TRUE(carved.Intact());
        EXPECT_TRUE(co.verified);
        EXPECT_NO_COPY(kPin);
    }
    {
        SCOPED_TRACE("a stack on the heap");
        const auto onHeap = std::make_unique<CoroutineStack>();
        Coroutine co;
        EXPECT_TRUE(RunCoroutine(*onHeap, co));
        EXPECT_TRUE(onHeap->Intact());
        EXPECT_TRUE(co.verified);
        EXPECT_NO_COPY(kPin);
    }
}

} // namespace
