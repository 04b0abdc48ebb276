// The 4096-byte dialog block and the 1044-byte main-session command: fields at
// their fixed offsets in both directions, the body protection, and the
// server's dispatch of every command, enciphered and plain.
#include <gtest/gtest.h>

#include "ko/cipher.h"
#include "ko/uiprotect.h"
#include "script_dialog.h"
#include "ui_test_support.h"

using kotest::PutU32At;
using kotest::TextAt;
using kotest::U32At;

namespace {

// The memset clears the whole object, so fields a test leaves alone read as zero and whole blocks
// can be compared with memcmp.
tagBlkUiParam Zeroed()
{
    tagBlkUiParam b;
    memset(&b, 0, sizeof b);
    return b;
}

TEST(UiBlock, HeaderFieldsSitAtTheirOffsets)
{
    // Starting from zeros, a field that lands elsewhere leaves a zero at the offset read below, so
    // the comparison fails.
    tagBlkUiParam b = Zeroed();
    b.blkHeader.enRes = 0x11;
    b.blkHeader.enUiCmdType = 0x10004;
    b.blkHeader.u4Async = 1;
    b.blkHeader.uInteractionID = 0xA1B2C3D4;
    b.blkHeader.u4ThreadId = 0x01020304;
    b.blkHeader.u4ClientFlag = 1;
    b.blkHeader.abSeed[0] = 0x5A;
    b.blkHeader.abAuthBlock[0] = 0x6B;
    b.blkHeader.u4Encrypted = 1;
    b.u2ContextLen = 0x0123;
    b.abContext[0] = 0x7C;
    EXPECT_EQ(U32At(&b, 0), 0x11u);
    EXPECT_EQ(U32At(&b, 4), 0x10004u);
    EXPECT_EQ(U32At(&b, 8), 1u);
    EXPECT_EQ(U32At(&b, 12), 0xA1B2C3D4u);
    EXPECT_EQ(U32At(&b, 16), 0x01020304u);
    EXPECT_EQ(U32At(&b, 20), 1u);
    const u8 *raw = reinterpret_cast<const u8 *>(&b);
    EXPECT_EQ(raw[24], 0x5A);
    EXPECT_EQ(raw[40], 0x6B);
    EXPECT_EQ(U32At(&b, 296), 1u);
    // The context length is read byte by byte: 0x0123 is stored low byte first, 0x23 at 3582 and
    // 0x01 at 3583. The context itself follows at 3584 with no gap.
    EXPECT_EQ(raw[3582], 0x23);
    EXPECT_EQ(raw[3583], 0x01);
    EXPECT_EQ(raw[3584], 0x7C);
}

// A request field the client writes, by kind: offset and value.
struct RequestField {
    const char *name;
    // Goes into the header only; the offset check does not depend on it.
    u32 command;
    // Writes one member through the body union. A lambda without captures converts to this plain
    // function pointer, which keeps the table constant data.
    void (*set)(UnUiDataTag &);
    // Counted from the start of the whole block, not of the body: the first body field is at 312.
    size_t offset;
    u32 value;
};

// Several offsets are not multiples of four, so the structures have to stay packed. In the
// verify-PIN body a 33-byte text starts at 320, its length follows at 353, the retry count at 357
// and the PIN type at 361. Natural alignment would move each field after the text.
const RequestField kRequestFields[] = {
    {"pin min", UI_CMD_VERIFY_PIN, [](UnUiDataTag &b) { b.blkPin.u4MinLen = 6; }, 312, 6},
    {"pin max", UI_CMD_VERIFY_PIN, [](UnUiDataTag &b) { b.blkPin.u4MaxLen = 16; }, 316, 16},
    {"pin hint", UI_CMD_VERIFY_PIN, [](UnUiDataTag &b) { b.blkPin.u4RetryCount = 1; }, 357, 1},
    {"pin type", UI_CMD_GET_PIN, [](UnUiDataTag &b) { b.blkPin.u4PinType = 2; }, 361, 2},
    {"msg id", UI_CMD_MESSAGE, [](UnUiDataTag &b) { b.blkMsg.u4MsgId = 0xE06163C3; }, 312,
     0xE06163C3},
    {"msg param", UI_CMD_MESSAGE, [](UnUiDataTag &b) { b.blkMsg.u4Param = 11; }, 316, 11},
    {"msg text len", UI_CMD_MESSAGE, [](UnUiDataTag &b) { b.blkMsg.u4TextLen = 9; }, 1344, 9},
    {"tip type", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.enCTT = 16; }, 312, 16},
    {"closable", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.u4Closable = 1; }, 316, 1},
    {"deadline", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.u4Deadline = 77; }, 320, 77},
    {"status", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.u4Status = 0x63CF; }, 324,
     0x63CF},
    {"retries", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.u4RetryCount = 2; }, 328, 2},
    {"attempt", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.u4Attempt = 3; }, 332, 3},
    {"1G key", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.u4Is1GKey = 1; }, 3408, 1},
    {"countdown", UI_CMD_CONFIRM, [](UnUiDataTag &b) { b.blkConfirmTip.u4Countdown = 30; }, 3412,
     30},
    {"change type", UI_CMD_CHANGE_PIN, [](UnUiDataTag &b) { b.blkChangePin.u4PinType = 2; }, 312,
     2},
    {"change min", UI_CMD_CHANGE_PIN, [](UnUiDataTag &b) { b.blkChangePin.u4MinLen = 6; }, 316, 6},
    {"change max", UI_CMD_CHANGE_PIN_FORCED, [](UnUiDataTag &b) { b.blkChangePin.u4MaxLen = 16; },
     320, 16},
    {"unblock min", UI_CMD_UNBLOCK_PIN, [](UnUiDataTag &b) { b.blkUnblock.u4MinLen = 6; }, 312, 6},
    {"unblock max", UI_CMD_UNBLOCK_PIN, [](UnUiDataTag &b) { b.blkUnblock.u4MaxLen = 16; }, 316,
     16},
    {"so min", UI_CMD_UNBLOCK_PIN, [](UnUiDataTag &b) { b.blkUnblock.u4SoMinLen = 8; }, 394, 8},
    {"so max", UI_CMD_UNBLOCK_PIN, [](UnUiDataTag &b) { b.blkUnblock.u4SoMaxLen = 12; }, 398, 12},
    {"label pin min", UI_CMD_CHANGE_LABEL, [](UnUiDataTag &b) { b.blkChangeLabel.u4PinMinLen = 6; },
     312, 6},
    {"label pin max", UI_CMD_CHANGE_LABEL,
     [](UnUiDataTag &b) { b.blkChangeLabel.u4PinMaxLen = 16; }, 316, 16},
    {"label min", UI_CMD_CHANGE_LABEL, [](UnUiDataTag &b) { b.blkChangeLabel.u4LabelMinLen = 1; },
     320, 1},
    {"label max", UI_CMD_CHANGE_LABEL, [](UnUiDataTag &b) { b.blkChangeLabel.u4LabelMaxLen = 64; },
     324, 64},
    {"language", UI_CMD_SET_LANG, [](UnUiDataTag &b) { b.blkSetLang.u4Lang = 2; }, 312, 2},
    {"progress", UI_CMD_GEN_KEY_PROGRESS, [](UnUiDataTag &b) { b.blkProgress.u4Progress = 40; },
     312, 40},
    {"remote min", UI_CMD_REMOTE_UNBLOCK, [](UnUiDataTag &b) { b.blkRemoteUnblock.u4MinLen = 6; },
     316, 6},
    {"remote max", UI_CMD_REMOTE_UNBLOCK, [](UnUiDataTag &b) { b.blkRemoteUnblock.u4MaxLen = 16; },
     320, 16},
    {"remote auth len", UI_CMD_REMOTE_UNBLOCK,
     [](UnUiDataTag &b) { b.blkRemoteUnblock.u4AuthLen = 5; }, 2372, 5},
    {"remote pin len", UI_CMD_REMOTE_UNBLOCK,
     [](UnUiDataTag &b) { b.blkRemoteUnblock.u4PinLen = 6; }, 2409, 6},
};

// Each row gets a fresh zeroed block, because the kinds overlap in one union and a value left by
// an earlier row could satisfy a later one. The trace names the failing row, since all rows share
// one assertion.
TEST(UiBlock, RequestFieldsOfEveryKindSitAtTheirOffsets)
{
    for (const RequestField &f : kRequestFields) {
        SCOPED_TRACE(f.name);
        tagBlkUiParam b = Zeroed();
        b.blkHeader.enUiCmdType = f.command;
        f.set(b.unUiData);
        EXPECT_EQ(U32At(&b, f.offset), f.value);
    }
}

TEST(UiBlock, TextFieldsSitAtTheirOffsets)
{
    tagBlkUiParam b = Zeroed();
    strcpy(b.unUiData.blkSelToken.szChosen, "SN: 1 Name: k");
    EXPECT_EQ(TextAt(&b, 2360), "SN: 1 Name: k");
    // Cleared again because the message text shares the union's storage with the token choice
    // written above.
    b = Zeroed();
    strcpy(b.unUiData.blkMsg.szText, "hello");
    EXPECT_EQ(TextAt(&b, 320), "hello");
    b = Zeroed();
    b.unUiData.blkRemoteUnblock.abAuthData[0] = 0xAB;
    // The authentication data begins at 324 and its length field, checked in the table above, is
    // at 2372, which leaves 2048 bytes between them.
    EXPECT_EQ(reinterpret_cast<const u8 *>(&b)[324], 0xAB);
}

// The session name takes 1024 bytes, from 12 up to 1036, and the two process ids close the
// command: the last one ends at 1040 + 4 = 1044.
TEST(UiInnerCommand, FieldsSitAtTheirOffsets)
{
    BlkUiInnerCommandTag c;
    memset(&c, 0, sizeof c);
    c.u4Command = 1;
    c.u4Result = 2;
    c.uInteractionID = 0x1234;
    strcpy(c.szSessionName, "guid");
    c.u4ServerPid = 77;
    c.uClientPid = 88;
    EXPECT_EQ(U32At(&c, 0), 1u);
    EXPECT_EQ(U32At(&c, 4), 2u);
    EXPECT_EQ(U32At(&c, 8), 0x1234u);
    EXPECT_EQ(TextAt(&c, 12), "guid");
    EXPECT_EQ(U32At(&c, 1036), 77u);
    EXPECT_EQ(U32At(&c, 1040), 88u);
}

// The body under 3DES-ECB with the key derived from the seed: computed here
// on its own and compared with the block's protection.
TEST(UiProtection, EnciphersOnlyTheBodyUnderTheSeedKey)
{
    // A pattern with distinct neighbours makes shifted or swapped bytes visible. The cast wraps at
    // 256: i = 36 gives 252 and i = 37 gives 259, stored as 3.
    tagBlkUiParam b = Zeroed();
    for (u32 i = 0; i < UI_BODY_SIZE; ++i)
        b.unUiData.abRaw[i] = static_cast<u8>(i * 7);
    b.blkHeader.enUiCmdType = UI_CMD_VERIFY_PIN;
    b.abContext[5] = 9;
    // Sealing has to come first, as it fills the seed from which the key is derived. The plain
    // copy is taken between the two calls, so it holds that seed with the body still readable.
    ASSERT_EQ(UiParamSeal(&b), KO_R_OK);
    const tagBlkUiParam plain = b;
    ASSERT_EQ(UiParamEnc(&b), KO_R_OK);
    EXPECT_EQ(U32At(&b, 296), 1u);
    // The 296 bytes before the flag, seed included, stay readable; the other side needs the seed
    // to derive the same key.
    EXPECT_EQ(memcmp(&b, &plain, 296), 0);
    // 680 is 4096 less 3416, the end of the countdown field at 3412. A run from there to the end
    // of the block takes in the context length at 3582 and the context at 3584, so these stay
    // plain too.
    EXPECT_EQ(memcmp(b.abTailReserved, plain.abTailReserved, 680), 0);

    u8 key[24];
    u32 keyLen = sizeof key;
    // The 16-byte seed is expanded to the 24 bytes a three-key 3DES needs. It is taken from the
    // plain copy, so the expected value does not rest on the enciphered block.
    ASSERT_TRUE(SafeCommunication::TripleDes168GenKey(plain.blkHeader.abSeed, 16, key, &keyLen));
    u8 expect[UI_BODY_SIZE];
    u32 outLen = sizeof expect;
    ASSERT_EQ(
        KoSymmEncEcb(KO_SYMM_3DES_3KEY, key, plain.unUiData.abRaw, UI_BODY_SIZE, expect, &outLen),
        KO_R_OK);
    EXPECT_EQ(memcmp(b.unUiData.abRaw, expect, UI_BODY_SIZE), 0);

    ASSERT_EQ(UiParamEnc(&b), KO_R_OK); // already enciphered: unchanged
    EXPECT_EQ(memcmp(b.unUiData.abRaw, expect, UI_BODY_SIZE), 0);
    // Deciphering also has to clear the flag; the comparison of the whole block would fail on that
    // alone.
    ASSERT_EQ(UiParamDec(&b), KO_R_OK);
    EXPECT_EQ(U32At(&b, 296), 0u);
    EXPECT_EQ(memcmp(&b, &plain, sizeof b), 0);
}

TEST(UiProtection, SealKeepsTheSeedAndRenewsTheAuthenticationField)
{
    tagBlkUiParam b = Zeroed();
    ASSERT_EQ(UiParamSeal(&b), KO_R_OK);
    u8 seed[16], auth[256];
    memcpy(seed, b.blkHeader.abSeed, 16);
    memcpy(auth, b.blkHeader.abAuthBlock, 256);
    // KoMemCmpValue gives 0 when all the bytes equal the value, so a result other than 0 means
    // that the seed was filled in.
    EXPECT_NE(KoMemCmpValue(seed, 0, 16), 0u);
    // A second seal must not change the seed, or the key would change with it. The authentication
    // field is different after each of the two calls.
    ASSERT_EQ(UiParamSeal(&b), KO_R_OK);
    EXPECT_EQ(memcmp(seed, b.blkHeader.abSeed, 16), 0);
    EXPECT_NE(memcmp(auth, b.blkHeader.abAuthBlock, 256), 0);
}

// ---- The server's dispatch of one block, with scripted answers ----

struct Served {
    u32 rv;
    // Already deciphered by Serve when the server enciphered it, so tests read fields directly.
    tagBlkUiParam reply;
};

// Runs one request through the server's dispatch within the test process. The request is passed by
// value, so sealing and enciphering change only this copy and the caller's block stays plain.
Served Serve(tagBlkUiParam request, bool encipher)
{
    if (encipher) {
        EXPECT_EQ(UiParamSeal(&request), KO_R_OK);
        EXPECT_EQ(UiParamEnc(&request), KO_R_OK);
    }
    Served s;
    memset(&s.reply, 0, sizeof s.reply);
    // Carries the capacity of the reply in and the size written out.
    u32 len = sizeof s.reply;
    s.rv = PromptServeBlock(&request, sizeof request, &s.reply, &len, kotest::CreateScriptDialog);
    EXPECT_EQ(len, UI_BLOCK_SIZE);
    // The flag in the reply decides whether to decipher, not the form of the request. The reply
    // has to carry the request's seed, since the client's key comes from it.
    if (encipher && s.reply.blkHeader.u4Encrypted == 1) {
        EXPECT_EQ(memcmp(s.reply.blkHeader.abSeed, request.blkHeader.abSeed, 16), 0);
        EXPECT_EQ(UiParamDec(&s.reply), KO_R_OK);
    }
    return s;
}

// A reply field the server writes for a scripted answer.
struct ReplyCase {
    const char *name;
    u32 command;
    // One scripted answer in the notation SetScript takes.
    const char *action;
    // 2 for a dialog that was answered, 5 for one that was cancelled.
    u32 enRes;
    size_t textOffset;
    const char *text;
    // Where the number belonging to the answer is: a text's length, or the button number for a
    // message.
    size_t lenOffset;
    u32 len;
};

// A PIN's length follows its 33 text bytes: 320 + 33 = 353, 324 + 33 = 357, 361 + 33 = 394. A
// label has 65 bytes, so 328 + 65 = 393. Kinds with two texts appear twice, once for each half of
// the answer.
const ReplyCase kReplies[] = {
    {"verify pin", UI_CMD_VERIFY_PIN, "pin:135790", 2, 320, "135790", 353, 6},
    {"new pin", UI_CMD_GET_PIN, "pin:abcdefgh", 2, 320, "abcdefgh", 353, 8},
    {"change old", UI_CMD_CHANGE_PIN, "pin:111111/222222", 2, 324, "111111", 357, 6},
    {"change new", UI_CMD_CHANGE_PIN, "pin:111111/2222222", 2, 361, "2222222", 394, 7},
    {"forced new", UI_CMD_CHANGE_PIN_FORCED, "pin:111111/333333", 2, 361, "333333", 394, 6},
    {"unblock so", UI_CMD_UNBLOCK_PIN, "pin:adminpin/userpin1", 2, 320, "adminpin", 353, 8},
    {"unblock new", UI_CMD_UNBLOCK_PIN, "pin:adminpin/userpin1", 2, 357, "userpin1", 390, 8},
    {"label", UI_CMD_CHANGE_LABEL, "label:My Key/123456", 2, 328, "My Key", 393, 6},
    {"label pin", UI_CMD_CHANGE_LABEL, "label:My Key/123456", 2, 397, "123456", 430, 6},
    {"message", UI_CMD_MESSAGE, "button:2", 2, 320, "", 1348, 2},
    {"cancelled verify", UI_CMD_VERIFY_PIN, "cancel", 5, 320, "", 353, 0},
};

TEST(UiServe, EveryDialogAnswersAtItsOffsetsPlainAndEnciphered)
{
    for (bool encipher : {false, true}) {
        for (const ReplyCase &c : kReplies) {
            SCOPED_TRACE(std::string(c.name) + (encipher ? " enciphered" : " plain"));
            // The script is set again for each case, so every dialog starts with its own answer.
            kotest::SetScript({c.action});
            tagBlkUiParam req = Zeroed();
            req.blkHeader.enUiCmdType = c.command;
            req.blkHeader.uInteractionID = 42;
            // A marker in the context, which the reply has to bring back unchanged along with the
            // interaction id and the command.
            req.abContext[0] = 0xEE;
            req.u2ContextLen = 1;
            const Served s = Serve(req, encipher);
            EXPECT_EQ(s.rv, KO_R_OK);
            // Zero in both rounds: a plain reply never had the flag, and an enciphered one lost it
            // when Serve deciphered it.
            EXPECT_EQ(s.reply.blkHeader.u4Encrypted, 0u);
            EXPECT_EQ(U32At(&s.reply, 0), c.enRes);
            EXPECT_EQ(U32At(&s.reply, 4), c.command);
            EXPECT_EQ(U32At(&s.reply, 12), 42u);
            EXPECT_EQ(TextAt(&s.reply, c.textOffset), c.text);
            EXPECT_EQ(U32At(&s.reply, c.lenOffset), c.len);
            EXPECT_EQ(reinterpret_cast<const u8 *>(&s.reply)[3584], 0xEE);
        }
    }
}

TEST(UiServe, CommandsWithoutADialogAreNotProcessed)
{
    // Besides values outside the dialog range, this includes commands the client can send but the
    // server has no dialog for. 0x1000D is one past kind 12, the highest the client builds.
    for (u32 cmd : {0u, 4u, 0xFFFFu, UI_CMD_SELECT_TOKEN, UI_CMD_SET_LANG, UI_CMD_GEN_KEY_PROGRESS,
                    UI_CMD_REMOTE_UNBLOCK, 0x1000Du}) {
        for (u32 async : {0u, 1u}) {
            SCOPED_TRACE(cmd);
            tagBlkUiParam req = Zeroed();
            req.blkHeader.enUiCmdType = cmd;
            req.blkHeader.u4Async = async;
            req.blkHeader.uInteractionID = 7;
            const Served s = Serve(req, true);
            EXPECT_EQ(s.reply.blkHeader.enRes, UI_RESULT_NOT_PROCESSED);
            // Even a refused request gets its interaction id back.
            EXPECT_EQ(s.reply.blkHeader.uInteractionID, 7u);
        }
    }
}

// With no dialog open, a status request is not processed, while an update and a terminate succeed,
// so ending something already gone is no error.
TEST(UiServe, StatusUpdateAndTerminateWithoutDialog)
{
    struct Case {
        u32 cmd;
        u32 enRes;
    } cases[] = {{UI_CMD_GET_STATUS, UI_RESULT_NOT_PROCESSED},
                 {UI_CMD_UPDATE, UI_RESULT_OK},
                 {UI_CMD_TERMINATE, UI_RESULT_OK}};
    for (const Case &c : cases) {
        tagBlkUiParam req = Zeroed();
        req.blkHeader.enUiCmdType = c.cmd;
        const Served s = Serve(req, false);
        EXPECT_EQ(s.reply.blkHeader.enRes, c.enRes) << c.cmd;
    }
}

TEST(UiServe, AnAsynchronousDialogIsAnsweredRunning)
{
    // The dialog never answers by itself, so a reply can only arrive if the server does not wait
    // for the user.
    kotest::SetScript({"hang"});
    tagBlkUiParam req = Zeroed();
    req.blkHeader.enUiCmdType = UI_CMD_CONFIRM;
    req.blkHeader.u4Async = 1;
    const Served s = Serve(req, true); // the service ends and stops the dialog
    EXPECT_EQ(s.reply.blkHeader.enRes, UI_RESULT_RUNNING);
}

TEST(UiServe, ABlockOfTheWrongSizeOrUndecipherableGivesZeros)
{
    tagBlkUiParam req = Zeroed();
    req.blkHeader.enUiCmdType = UI_CMD_VERIFY_PIN;
    tagBlkUiParam reply = Zeroed();
    u32 len = sizeof reply;
    // Only 100 bytes are announced for a 4096-byte block. The call has to fail and leave nothing
    // but zeros in the reply.
    EXPECT_NE(PromptServeBlock(&req, 100, &reply, &len, kotest::CreateScriptDialog), KO_R_OK);
    EXPECT_EQ(KoMemCmpValue(&reply, 0, sizeof reply), 0u);
}

TEST(UiServe, MainSessionCommandsEchoIdAndServerPid)
{
    struct Case {
        u32 command;
        // Command 2 is answered with result 2; the others, including the largest value, give 0.
        // The command itself is echoed in every case.
        u32 result;
    } cases[] = {{2, 2}, {0, 0}, {3, 0}, {0xFFFFFFFF, 0}};
    for (const Case &c : cases) {
        BlkUiInnerCommandTag req, reply;
        memset(&req, 0, sizeof req);
        memset(&reply, 0, sizeof reply);
        req.u4Command = c.command;
        req.uInteractionID = 0x55;
        // Starts at 0, so the size found afterwards was written by the call.
        u32 len = 0;
        ProcessRequestSer(&req, sizeof req, &reply, &len);
        EXPECT_EQ(len, UI_INNER_SIZE);
        EXPECT_EQ(reply.u4Result, c.result);
        EXPECT_EQ(reply.u4Command, c.command);
        EXPECT_EQ(reply.uInteractionID, 0x55u);
        // The dispatch runs inside the test process, so the server's process id is the test's own.
        EXPECT_EQ(reply.u4ServerPid, static_cast<u32>(getpid()));
    }
}

} // namespace
