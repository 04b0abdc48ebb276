// Native messaging through a host program made of the deliverable's helpers:
// length-prefixed frames on standard input and output, frames split across
// writes, a refused length, and long results in blocks.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bridge_fixture.h"

namespace bridgetest {
namespace {

// Runs the host as a child process with its standard input and output on two pipes. Reads and
// writes block, so a test that expects a reply the host does not send waits in Receive.
class NativeHost {
public:
    explicit NativeHost(bool blocks)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // If the child kept this copy of its own input's write end, CloseInput in the parent
            // would never show it the end of the stream.
            close(in[1]);
            close(out[0]);
            // Without blocks the first nullptr already ends the argument list; with "--blocks" the
            // last one does.
            execl(KO_NATIVE_HOST_PEER, "native_host_peer", blocks ? "--blocks" : nullptr,
                  (char *)nullptr);
            // Reached only when execl fails. _exit skips the exit handlers and stdio buffers
            // copied from the test process.
            _exit(127);
        }
        // With out[1] still open here, a read after the host's exit would wait forever instead of
        // reporting the end.
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
    }
    ~NativeHost()
    {
        CloseInput();
        if (from_ >= 0)
            close(from_);
        // Wait sets pid_ to -1, so a process already reaped is not signalled under a number that
        // may have been reused.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    void Write(const std::string &bytes)
    {
        size_t done = 0;
        // A pipe may take only part of a large frame, so the rest is sent from where the last
        // write stopped.
        while (done < bytes.size()) {
            const ssize_t n = write(to_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return;
            done += static_cast<size_t>(n);
        }
    }
    // Lowest byte first: 300 (0x12C) becomes 2C 01 00 00. The explicit size of 4 keeps the zero
    // bytes.
    static std::string Header(u32 length)
    {
        const char h[4] = {static_cast<char>(length), static_cast<char>(length >> 8),
                           static_cast<char>(length >> 16), static_cast<char>(length >> 24)};
        return std::string(h, 4);
    }
    void Send(const std::string &text) { Write(Header(static_cast<u32>(text.size())) + text); }
    // One frame's text ("<eof>" when the host ended).
    std::string Receive()
    {
        // An end inside the header also counts as "<eof>", while an end inside the text returns
        // the shorter text.
        std::string header = ReadExactly(4);
        if (header.size() != 4)
            return "<eof>";
        // Going through u8 stops sign extension: a length byte C8 in a signed char would be -56
        // and set all the higher bits.
        const u32 length = static_cast<u8>(header[0]) | static_cast<u8>(header[1]) << 8 |
                           static_cast<u8>(header[2]) << 16 |
                           static_cast<u32>(static_cast<u8>(header[3])) << 24;
        return ReadExactly(length);
    }
    void CloseInput()
    {
        if (to_ >= 0)
            close(to_);
        // Lets the destructor call this again after a test has closed the input.
        to_ = -1;
    }
    int Wait()
    {
        int status = -1;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    std::string ReadExactly(size_t n)
    {
        std::string text(n, '\0');
        size_t done = 0;
        while (done < n) {
            const ssize_t got = read(from_, &text[done], n - done);
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
        return text;
    }
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

class NativeMessaging : public BridgeSim {
protected:
    void SetUp() override
    {
        BridgeSim::SetUp();
        if (HasFatalFailure())
            return;
        Plug(kGm);
    }
};

const char kNew[] = R"({"Type":"koKeyNew","TabID":"5","KeySn":"K9"})";
// Compared as exact text, so the order of the members counts too.
const char kNewReply[] = R"({"StringResult":"00000000---K9","TabID":"5","Type":"koKeyNew"})";

TEST_F(NativeMessaging, FramesRoundTrip)
{
    NativeHost host(false);
    host.Send(kNew);
    EXPECT_EQ(host.Receive(), kNewReply);
    // A frame that arrives in pieces, its length split too.
    const std::string text = R"({"Type":"koLongDataTrans","InputMsg":"split"})";
    const std::string frame = NativeHost::Header(static_cast<u32>(text.size())) + text;
    // Two header bytes, then the other two with seven bytes of text ({"Type"), then the remainder
    // from offset 11.
    host.Write(frame.substr(0, 2));
    host.Write(frame.substr(2, 9));
    host.Write(frame.substr(11));
    EXPECT_EQ(host.Receive(), R"({"StringResult":"00000000---split","Type":"koLongDataTrans"})");
    // Not JSON: the host's answer; then it goes on.
    host.Send("nonsense");
    EXPECT_EQ(host.Receive(), R"({"StringResult":"E0600007","TabID":"","Type":""})");
    host.Send(kNew);
    EXPECT_EQ(host.Receive(), kNewReply);
}

TEST_F(NativeMessaging, RefusedLengthsAndTheStreamsEnd)
{
    NativeHost host(false);
    // Longer than the largest request: refused, its bytes skipped.
    const u32 tooLong = kKoMaxRequestBytes + 1;
    // All the announced bytes are sent, since the host skips that many before it looks for the
    // next header.
    host.Write(NativeHost::Header(tooLong) + std::string(tooLong, '{'));
    EXPECT_EQ(host.Receive(), R"({"StringResult":"E0600005","TabID":"","Type":""})");
    host.Send(kNew);
    EXPECT_EQ(host.Receive(), kNewReply);
    // An empty frame.
    host.Write(NativeHost::Header(0));
    EXPECT_EQ(host.Receive(), R"({"StringResult":"E0600007","TabID":"","Type":""})");
    host.Send(kNew);
    EXPECT_EQ(host.Receive(), kNewReply);
    // The input ends inside a frame: refused, and the host ends.
    host.Write(NativeHost::Header(100) + "{\"Type\"");
    // The header promises 100 bytes and 7 came; only the closed input tells the host that the
    // other 93 will not follow.
    host.CloseInput();
    EXPECT_EQ(host.Receive(), R"({"StringResult":"E0600003","TabID":"","Type":""})");
    EXPECT_EQ(host.Receive(), "<eof>");
    const int status = host.Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(NativeMessaging, LongResultInBlocks)
{
    NativeHost host(true);
    std::string data(1 << 20, 'd');
    // A different last byte makes a misplaced tail visible in the joined text.
    data.back() = 'z';
    host.Send(R"({"Type":"koLongDataTrans","TabID":"B","InputMsg":")" + data + "\"}");
    std::string joined;
    std::vector<std::string> ends;
    while (ends.empty() || ends.back() == "Continue") {
        const std::string block = host.Receive();
        ASSERT_NE(block, "<eof>");
        KoJsonHandle doc = nullptr;
        ASSERT_EQ(KoJsonLoadFromMemory(block.c_str(), 0, &doc), 0u);
        const char *end = nullptr, *part = nullptr, *tab = nullptr, *type = nullptr;
        EXPECT_EQ(KoJsonGetAttrString(doc, "End", &end), 0u);
        EXPECT_EQ(KoJsonGetAttrString(doc, "StringResult", &part), 0u);
        EXPECT_EQ(KoJsonGetAttrString(doc, "TabID", &tab), 0u);
        EXPECT_EQ(KoJsonGetAttrString(doc, "Type", &type), 0u);
        EXPECT_STREQ(tab, "B");
        EXPECT_STREQ(type, "koLongDataTrans");
        // A missing member leaves a null pointer, which a std::string must not be built from.
        ends.push_back(end ? end : "");
        joined += part ? part : "";
        KoJsonFree(&doc);
        // Bounds the loop if the host keeps answering "Continue".
        ASSERT_LE(ends.size(), 3u);
    }
    EXPECT_EQ(ends, (std::vector<std::string>{"Continue", "End"}));
    EXPECT_EQ(joined, "00000000---" + data);
}

} // namespace
} // namespace bridgetest
