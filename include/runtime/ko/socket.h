/* IPv4 socket client and server over TCP (type 0) or UDP (type 1).
 *
 * Each side (client, server) keeps the type of its last successful init and,
 * for UDP, its current peer: the init's parameters at first, then the sender
 * of every datagram received. One client and one server per process, used
 * from one thread at a time. Results are 0, 0xE06000xx for bad arguments and
 * time-outs, or the system error number (errno) of the failing socket call.
 * Sockets are u64 values (the descriptor); the caller closes them. */
#pragma once
#include <stddef.h>

#include "ko/base.h"

#define KO_COMM_TCP 0u
#define KO_COMM_UDP 1u

/* Selectors of the Get/SetParam calls; values are whole seconds. */
#define KO_COMM_PARAM_RECV_TIMEOUT 1u
#define KO_COMM_PARAM_SEND_TIMEOUT 2u

/* A UDP receive takes one datagram of at most this many bytes. */
#define KO_COMM_MAX_DATAGRAM 32768u

/* Parameters of the init calls. */
typedef struct BlkCommSockParamTag {
    /* Dotted IPv4 text: the peer (TCP client: the server; UDP: the peer or
     * multicast group); for a TCP server the address to listen on, null for
     * all interfaces. */
    const char *pszHost;
    u16 u2Port;    /* host byte order */
    i32 i4Backlog; /* listen queue length (TCP server) */
} BlkCommSockParamTag;

/* Peer address filled by the info calls. */
typedef struct BlkCommSockInfoTag {
    char *pszHost; /* caller's buffer of at least 4096 bytes */
    u16 u2Port;    /* host byte order */
} BlkCommSockInfoTag;

#ifdef __cplusplus
static_assert(sizeof(BlkCommSockParamTag) == 16, "socket parameter size");
static_assert(offsetof(BlkCommSockParamTag, u2Port) == 8, "port at 8");
static_assert(offsetof(BlkCommSockParamTag, i4Backlog) == 12, "backlog at 12");
static_assert(sizeof(BlkCommSockInfoTag) == 16, "socket info size");
static_assert(offsetof(BlkCommSockInfoTag, u2Port) == 8, "info port at 8");
#endif

KO_BEGIN_DECLS

/* ---- Client ---- */
/* TCP: connects (at most 5 s, else 0xE060000B). UDP: binds param's port with
 * param as the peer (on loopback only when that peer is a loopback address). */
KO_API u32 KoCommClientInit(u32 type, const BlkCommSockParamTag *param, u64 *socket);
KO_API u32 KoCommClientSendData(u64 socket, const u8 *data, u32 length);
/* TCP: *length is the byte count expected; it waits (up to the receive
 * time-out per wait) until that many arrived and returns the count received.
 * When the peer closes or a wait fails after part arrived, it returns 0 with
 * that part. UDP: one datagram into a buffer of KO_COMM_MAX_DATAGRAM bytes. */
KO_API u32 KoCommClientRecvData(u64 socket, u8 *buffer, u32 *length);
KO_API u32 KoCommClientGetParam(u64 socket, u32 which, i32 *seconds);
KO_API u32 KoCommClientSetParam(u64 socket, u32 which, const i32 *seconds);
KO_API u32 KoCommClientMulticast(u64 socket, const char *group);
KO_API u32 KoCommClientGetServerInfo(u64 socket, BlkCommSockInfoTag *info);
KO_API u32 KoCommClientRelease(void);

/* ---- Server ---- */
/* TCP: a listening socket on param's host (null: all interfaces) and port.
 * UDP: a datagram socket with param as the peer. */
KO_API u32 KoCommServerInit(u32 type, const BlkCommSockParamTag *param, u64 *socket);
KO_API u32 KoCommServerWaitConnect(u64 socket, u64 *client);
KO_API u32 KoCommServerSendData(u64 socket, const u8 *data, u32 length);
KO_API u32 KoCommServerRecvData(u64 socket, u8 *buffer, u32 *length);
KO_API u32 KoCommServerGetParam(u64 socket, u32 which, i32 *seconds);
KO_API u32 KoCommServerSetParam(u64 socket, u32 which, const i32 *seconds);
KO_API u32 KoCommServerGetClientInfo(u64 socket, BlkCommSockInfoTag *info);
KO_API u32 KoCommServerRelease(void);

KO_END_DECLS
