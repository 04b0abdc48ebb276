/* Consumer side of the shared-memory log ring, for an outside viewer program.
 * The system itself never calls these. */
#pragma once
#include "ko/base.h"
#include "ko/log_record.h"

KO_BEGIN_DECLS
/* Attaches as the listening consumer; 0, or 0xE060000C when attaching fails. */
KO_API u32 KoLogViewerConnect(void);
/* Takes up to count records in order; returns how many were taken. */
KO_API u32 KoLogViewerGet(struct tagBlkLogItem *records, u32 count);
/* Drops up to count records (0: the whole ring); 0, or 0xE060000C. */
KO_API u32 KoLogViewerDiscard(u32 count);
/* Tells the producers the viewer is alive; 1 when connected, else 0. */
KO_API u32 KoLogViewerKeepAlive(void);
/* Undoes one connect; the last one detaches. 0, 0xE060000C, or 0xE0FFFFFF
 * when there was no connect to undo. */
KO_API u32 KoLogViewerDisconnect(void);
KO_END_DECLS
