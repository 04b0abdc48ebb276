/* The press-the-key confirmation as the model runs it: the window's body,
 * the window prepared before the card command, the wait for the key's final
 * answer (bounded, the key's own time-out deciding first) and the end. */
#pragma once
#include "fat_hooks.h"
#include "ko/ui_midware.h"

namespace fat {

class Confirmation {
public:
    explicit Confirmation(u32 slot) : slot_(slot) {}
    ~Confirmation();
    Confirmation(const Confirmation &) = delete;
    Confirmation &operator=(const Confirmation &) = delete;

    /* Reads the slot's UI configuration now, before a card command that
     * may leave the key waiting: reading it later would end that wait. */
    u32 Configure(u32 app);
    /* Fills the body (tip, closable, display word), reads the slot's UI
     * configuration unless Configure did, and prepares the window; nothing
     * is shown yet. */
    u32 Begin(u32 tip, u32 closable, u32 displayWord);
    /* The body before Begin: fields a window kind adds. */
    UnUiDataTag &Body() { return body_; }
    void SetTip(u32 tip) { body_.blkConfirmTip.enCTT = tip; }
    /* The retries left that the window shows. */
    void SetRetries(u32 left) { body_.blkConfirmTip.u4Status = left; }
    bool Begun() const { return begun_; }
    /* Deadline and countdown into the body when seconds is not 0; also
     * sets the bound of the wait. */
    void SetCountdown(u32 seconds);
    /* Shows the window and waits for the key; the key's final answer goes to
     * answer (capacity in *answerLen). */
    u32 Wait(u8 *answer, u32 *answerLen);
    /* Puts the body on the screen without waiting; the wait is another's. */
    u32 Show();
    /* The window's UI block: null before Begin or with the UI switched off. */
    tagBlkUiParam *Block() const { return block_; }
    u32 End();
    /* True when the host, not the key, ended the wait: what the key did
     * with its command is not known. */
    bool Aborted() const { return aborted_; }

private:
    u32 slot_;
    UnUiDataTag body_ = {};
    BlkTokenUiCfgTag cfg_ = {};
    bool configured_ = false;
    tagBlkUiParam *block_ = nullptr;
    bool begun_ = false;
    bool aborted_ = false;
    u32 countdown_ = 0;
};

/* Deadline field of a confirmation body: (now + seconds) x 1000, in 32 bits. */
u32 ConfirmDeadline(u32 seconds);

} // namespace fat
