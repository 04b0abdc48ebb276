/* Request/response sessions between processes over named shared memory, a
 * named mutex and named events. One server process listens and answers;
 * clients commit a request and wait for its answer. */
#pragma once
#include <stddef.h>

#include "ko/base.h"

/* Signal carried in a response header; the system's servers answer with 3. */
typedef u32 EN_COMMUNICATION_SIGNAL;

/* Size of the header in front of the payload area of a session's segment. */
#define KO_COMM_HEADER_SIZE 256u

#pragma pack(push, 1)
/* Header at offset 0 of the segment, shared between processes. */
typedef struct BlkShmCommHeaderTag {
    u32 u4Kind;      /* 0 request, 1 response */
    u32 u4Signal;    /* EN_COMMUNICATION_SIGNAL of a response */
    u32 u4ReplyMode; /* 2 in a request, 0 in a response */
    u32 u4Reserved;
    u32 u4Length; /* payload length */
    u32 u4Offset; /* 256; 0 in a response that carries no payload */
    /* The serving process, written when it starts serving (0 when none
     * serves): its id, which holds in its pid namespace, its start time,
     * which holds in its time namespace, and its IPC namespace, the only
     * one whose processes its events reach (namespaces as the inodes of
     * /proc/<pid>/ns/pid, time and ipc; 0 unknown). Whether it still
     * serves is told by a byte-range lock it holds on the segment's file,
     * not by these. Requests and responses leave them alone. */
    u32 u4ServerPid;
    u32 u4ServerPidNs;
    u64 u8ServerStart; /* clock ticks after boot */
    u32 u4ServerTimeNs;
    u32 u4ServerIpcNs;
    u8 abReserved[208];
} BlkShmCommHeaderTag;
#pragma pack(pop)

/* KoCommConnectAsServer: another process that still runs (stopped or not,
 * in whichever pid namespace) serves the session already. */
#define KO_R_SESSION_SERVED 0xE0600009u
/* KoCommConnect, KoCommCommit: the process that serves the session runs in
 * another IPC namespace, where the session's events live apart from this
 * one's: it can neither be heard nor woken from here. */
#define KO_R_SESSION_UNREACHABLE 0xE060000Au

/* The longest the other end of a session, when it still runs or cannot be
 * told from one that does, is waited for while it gives no sign: a server
 * that sends no heartbeat during a commit, a client that does not come to
 * the interaction it asked for. */
#define KO_COMM_SILENT_LIMIT_MS (60u * 1000u)

/* Filled by the caller of KoCommConnect / KoCommConnectAsServer. */
typedef struct BlkCommInitParamTag {
    u32 u4Word1;        /* callers set 1; not read */
    u32 u4Word2;        /* callers set 0; not read */
    u8 abReserved[260]; /* callers zero them; not read */
    char szName[260];   /* session name, zero-terminated */
    u32 u4Capacity;     /* payload bytes; capacity + 256 must fit 32 bits */
} BlkCommInitParamTag;

/* A server's answer. */
typedef struct BlkCommNotifyDataTag {
    u32 u4Signal;
    const void *pData; /* may be null */
    u32 u4Length;
} BlkCommNotifyDataTag;

#ifdef __cplusplus
static_assert(sizeof(BlkShmCommHeaderTag) == KO_COMM_HEADER_SIZE, "session header size");
static_assert(offsetof(BlkShmCommHeaderTag, u4Length) == 16, "payload length at 16");
static_assert(offsetof(BlkShmCommHeaderTag, u4Offset) == 20, "payload offset at 20");
static_assert(offsetof(BlkShmCommHeaderTag, u4ServerPid) == 24, "server process at 24");
static_assert(offsetof(BlkShmCommHeaderTag, u4ServerPidNs) == 28, "server pid namespace at 28");
static_assert(offsetof(BlkShmCommHeaderTag, u8ServerStart) == 32, "server start at 32");
static_assert(offsetof(BlkShmCommHeaderTag, u4ServerTimeNs) == 40, "server time namespace at 40");
static_assert(offsetof(BlkShmCommHeaderTag, u4ServerIpcNs) == 44, "server IPC namespace at 44");
static_assert(offsetof(BlkCommInitParamTag, szName) == 268, "session name at 268");
static_assert(offsetof(BlkCommInitParamTag, u4Capacity) == 528, "capacity at 528");
#endif

KO_BEGIN_DECLS
KO_API u32 KoCommConnectAsServer(const BlkCommInitParamTag *param, void **handle);
/* Each connect has a handle of its own, which only its own KoCommDisconnect
 * ends; the session's objects close with the last. A connect to a session
 * this runtime copy serves only waits for its heartbeat and answers the
 * serving handle. A wait longer than 500 ms ends early once the process
 * that served the session at its start has ended, or the library has. */
KO_API u32 KoCommConnect(const BlkCommInitParamTag *param, u32 timeout, void **handle);
/* Connected: the server's heartbeat came within 500 ms, or, without it, the
 * process that serves the session still runs and was heard on this handle
 * within KO_COMM_SILENT_LIMIT_MS (a slow server is not a gone one). On the
 * serving handle, the server's own judgement of its session: it still
 * serves it (KO_R_SESSION_SERVED, not connected, once another process has
 * taken it), and its heartbeat came within 500 ms or last beat within that
 * limit. */
KO_API u32 KoCommIsConnected(void *handle, EnBool *connected);
/* Whether a process other than this one has the session open (its other
 * end), told by the system alike in every pid namespace. */
KO_API u32 KoCommUsedByOther(void *handle, EnBool *used);
/* A key of a session (any u32) that a process holds while the other end
 * does something for it, so that the other end knows at once when it has
 * ended: a client asking the server for an interaction holds the
 * interaction's id until it has connected to it. The system drops a key
 * with its holder, in every namespace; any number of processes may hold
 * one key, and a process drops all of its keys when it closes its last
 * handle of the session. */
KO_API u32 KoCommHoldKey(void *handle, u32 key);
KO_API u32 KoCommReleaseKey(void *handle, u32 key);
/* Whether a process other than this one holds the key. */
KO_API u32 KoCommKeyHeldByOther(void *handle, u32 key, EnBool *held);
KO_API u32 KoCommCommit(void *handle, const void *request, u32 length, void *response, u32 size);
KO_API u32 KoCommListen(void *handle, void *buffer, u32 *length);
KO_API u32 KoCommNotify(void *handle, const BlkCommNotifyDataTag *notify);
KO_API u32 KoCommWaitForSignal(void *handle, u32 signal, u32 timeout, void *buffer, u32 size);
KO_API u32 KoCommDisconnect(void *handle);
/* Where a session's shared block lives: the path it was opened under, and
 * whether that path still names it (not once the file or a directory above
 * it was removed, or another file took the name). */
KO_API u32 KoCommGetPlace(void *handle, char *path, u32 size, EnBool *named);
KO_END_DECLS
