/* The process-wide state of the SKF interface, shared by the frame's files
 * only: the SKF mutex and the seven handle lists. */
#pragma once

#include <atomic>

#include "ko/list.h"

namespace ko::skf {

struct State {
    /* Made last by the set-up, so a call that sees it sees everything. */
    std::atomic<void *> mutex{nullptr};
    BlkListTag *apps = nullptr;
    BlkListTag *cnts = nullptr;
    BlkListTag *hashes = nullptr;
    BlkListTag *keys = nullptr;
    BlkListTag *devs = nullptr;
    BlkListTag *macs = nullptr;
    BlkListTag *agreements = nullptr;
};

extern State g_state;

} // namespace ko::skf

KO_BEGIN_DECLS
u32 SkfListsCreate(void);
void SkfListsRelease(void);
KO_END_DECLS
