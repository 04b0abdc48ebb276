// The prompt server's parsing of what a client sends: the 1044-byte
// main-session command and the 4096-byte dialog block (deciphered, then
// dispatched), with dialogs that answer at once instead of a window.
// First input byte: bit 0 selects the main-session command, bit 1 enciphers
// the block's body under its own seed before it is served (so the fuzzer
// reaches the dispatch behind the protection).
#include <string.h>

#include "ko/prompt_server.h"

namespace {

class InstantDialog : public GUIBase {
public:
    using GUIBase::GUIBase;
    u32 run() override
    {
        std::lock_guard<std::mutex> screen(s_GuiMutex);
        {
            std::lock_guard<std::mutex> lock(m_blkLock);
            m_blk.blkHeader.enRes = UI_RESULT_OK;
        }
        Finish();
        return KO_R_OK;
    }
    void stop() override {}
};

GUIBase *Instant(const tagBlkUiParam *request, std::unique_ptr<CConfig> config)
{
    return new InstantDialog(request, std::move(config));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const u8 mode = data[0];
    ++data;
    --size;
    if (mode & 1) {
        BlkUiInnerCommandTag reply;
        memset(&reply, 0, sizeof reply);
        u8 request[UI_INNER_SIZE] = {};
        memcpy(request, data, size < sizeof request ? size : sizeof request);
        // Opening an interaction starts a served session and a thread: not
        // what one parser input should do.
        if (request[0] == UI_INNER_OPEN && !request[1] && !request[2] && !request[3])
            request[0] = UI_INNER_CLOSE;
        u32 len = 0;
        ProcessRequestSer(request, size < sizeof request ? static_cast<u32>(size) : UI_INNER_SIZE,
                          &reply, &len);
        return 0;
    }
    tagBlkUiParam block;
    memset(&block, 0, sizeof block);
    memcpy(&block, data, size < sizeof block ? size : sizeof block);
    if (mode & 2) {
        block.blkHeader.u4Encrypted = 0;
        UiParamEnc(&block);
    }
    tagBlkUiParam reply;
    memset(&reply, 0, sizeof reply);
    u32 len = sizeof reply;
    PromptServeBlock(&block, (mode & 4) ? static_cast<u32>(size) : UI_BLOCK_SIZE, &reply, &len,
                     Instant);
    return 0;
}
