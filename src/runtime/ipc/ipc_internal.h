// Records of the Linux IPC layer. The per-process table and its records are
// shared by every runtime copy loaded into one process (found through the
// registry), so their layout must stay the same in every deliverable.
#pragma once
#include <pthread.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "ko/runtime.h"
#include "linux_ipc.h"

#define KO_IPC_PATH_SIZE 4096u

struct BlkFileInfoTag {
    void *pMtx;                    // in-process recursive mutex of the file
    char szPath[KO_IPC_PATH_SIZE]; // object file path
    u32 u4Size;                    // size the first opener in this process asked for
    i32 i4Fd;                      // the process's one descriptor of the file
    u32 u4Ref;                     // opens in this process not yet closed
};

struct BlkFileDataTag {
    char szPath[KO_IPC_PATH_SIZE];
    void *pMtx; // transaction lock of the path
    u32 u4Ref;  // transactions begun and not ended
};

struct BlkSHFileDataTag {
    void *pMapLock; // guards both maps
    std::map<std::string, BlkFileInfoTag *> *pFiles;
    std::map<std::string, BlkFileDataTag *> *pTransactions;
};

struct BlkSHDataTag {
    u32 u4Magic;
    u32 u4State; // 0 new, 1 in use, 2 removed
    u32 u4Count; // runtime copies attached
    u32 u4Spin;  // 0 free, 1 taken
    u64 u8Table; // address of the process's BlkSHFileDataTag
    u32 u4Pid;   // process that filled the record
    u32 u4Stamp; // that process image (tells it from an earlier one or an exec with the same id)
    // For the user's other processes, which remove the records of processes
    // that ended without removing theirs: that process's start time (clock
    // ticks after boot, as its time namespace counts them) and its pid and
    // time namespaces (KoIpcPidNamespace, KoIpcTimeNamespace).
    u64 u8Start;
    u32 u4PidNs;
    u32 u4TimeNs; // 0 in records of earlier versions
};
static_assert(sizeof(BlkSHDataTag) == 48, "registry record is 48 bytes");
static_assert(offsetof(BlkSHDataTag, u8Table) == 16, "table address at 16");
static_assert(offsetof(BlkSHDataTag, u4Pid) == 24, "process id at 24");
static_assert(offsetof(BlkSHDataTag, u8Start) == 32, "start time at 32");
static_assert(offsetof(BlkSHDataTag, u4PidNs) == 40, "pid namespace at 40");
static_assert(offsetof(BlkSHDataTag, u4TimeNs) == 44, "time namespace at 44");

// A record whose process judges nothing for others: they judge it by its
// id, start time and namespaces, where those hold.
#define KO_SHDATA_MAGIC 0x53484400u
// A record whose process, every runtime copy in it, holds a shared lock
// (flock) on the record's file for as long as it is attached: an exclusive
// lock that others can take tells them it has ended, in whatever namespace.
#define KO_SHDATA_MAGIC_HELD 0x53484401u

struct BlkMutexTag {
    u32 u4Magic;
    u32 u4Created;
    u32 u4Nameless;
    u32 u4Reserved;
    void *pMtx;            // nameless only
    BlkFileInfoTag *pFile; // named only
    BlkFileOwnerTag owner;
};

struct BlkEventTag {
    u32 u4Magic;
    i32 i4SetId;
    u8 u1Private;
    u8 u1Created;
};

struct BlkShareMemTag {
    u32 u4Magic;
    u32 u4Reserved;
    void *pBase;
    BlkFileInfoTag *pFile;
    BlkFileOwnerTag owner;
};

// Whether an object of this user's IPC namespace can be trusted: of the
// given kind (S_IFDIR, S_IFREG), owned by this user and writable by nobody
// else. The caller looked at it without following links.
bool KoIpcPrivateObject(const struct stat &st, mode_t kind);
// The same for the given effective user id (one read for many objects).
bool KoIpcPrivateObject(const struct stat &st, mode_t kind, uid_t euid);

// A new object file nobody can open yet, in the directory of path and
// private to this user (0600), so that no one ever finds it by its final name
// before its maker has sized and locked it. tempName receives the name it has
// meanwhile (empty when it has none). -1 when none can be made.
int KoIpcUnnamedFile(const char *path, char *tempName, size_t tempSize);

// Gives such a file its final name: 0, or -1 with errno (EEXIST: another
// process made the object first). The temporary name goes either way.
int KoIpcNameFile(int fd, const char *tempName, const char *path);

// Closes a file that got no final name and removes its temporary one.
void KoIpcDiscardFile(int fd, const char *tempName);

// Creates the directory (mode 0700) when missing and checks it as above;
// false, logged, when it cannot be trusted.
bool KoIpcPrivateDir(const char *path);

// For tests, a stop point: called by a process that has just named its new
// registry record, before it fills it. Null, nothing is called.
extern void (*g_koIpcRecordNamedHook)();

// For tests, a stop point: called by the sweep of left records while it
// holds a record's lock exclusively and has it mapped. Null, nothing is
// called.
extern void (*g_koIpcSweepHoldsHook)();

// The table of this process as this copy knows it; obtains it once more when
// it has none. Null when none can be had.
BlkSHFileDataTag *KoIpcFileTable();

// Identity of this process image that survives neither its end, nor a later
// process that reuses its id, nor an exec.
u32 KoIpcProcessStamp();

// Frees a handle block still held when the scope ends, whether the entry
// failed or an exception is on its way to the entry's guard; Keep() hands it
// over to the caller.
template <class T>
class KoIpcBlockOwner {
public:
    explicit KoIpcBlockOwner(T *&block) : m_block(block) {}
    ~KoIpcBlockOwner()
    {
        if (!m_kept)
            KoMemFree(&m_block);
    }
    KoIpcBlockOwner(const KoIpcBlockOwner &) = delete;
    KoIpcBlockOwner &operator=(const KoIpcBlockOwner &) = delete;
    T *Keep()
    {
        m_kept = true;
        return m_block;
    }

private:
    T *&m_block;
    bool m_kept = false;
};

// What /proc tells of a process: it runs, it has ended (perhaps not yet
// reaped), or nothing to go by.
enum class KoIpcProc { Runs, Ended, Unknown };

// The same from the text of a /proc/<pid>/stat file (NUL-terminated), with
// the start time (clock ticks after boot) of a process that runs. A process
// whose first thread has ended runs for as long as another thread does.
KoIpcProc KoIpcParseProcStat(const char *line, u64 *start);
// The same from /proc/<pid>/stat; pid 0 is this process. Ended also where
// /proc has no such process. A pid holds only where /proc shows this
// process's own pid namespace, a start time only in this time namespace.
// Reads /proc, allocates nothing.
KoIpcProc KoIpcReadProc(pid_t pid, u64 *start);
// Whether KoIpcReadProc finds the process running, with its start time.
bool KoIpcProcessStart(pid_t pid, u64 *start);

// What a process needs of its own to judge others by /proc: its pid and
// time namespaces, and whether /proc shows its pid namespace. Read once
// for many judgements.
struct KoIpcOwnNamespaces {
    u32 u4PidNs;
    u32 u4TimeNs;
    bool procShowsPidNs;
};
KoIpcOwnNamespaces KoIpcReadOwnNamespaces();

// Whether the process that described itself so (its process id, start time,
// pid and time namespaces) still runs, as far as this process can tell:
// Unknown wherever its id or start time say nothing here (another pid
// namespace, a /proc of another, a start time of another time namespace).
// A start time 0 judges it by its id alone.
KoIpcProc KoIpcJudgeProcess(pid_t pid, u64 start, u32 pidNs, u32 timeNs,
                            const KoIpcOwnNamespaces &own);

// A registry record's name: "ko.<program>.ns<pid namespace>.<pid>" (the
// program's name may hold dots), "ko.<program>.img<hex>.<pid>" for a process
// whose pid namespace /proc cannot tell, or "ko.<program>.<pid>" as earlier
// versions named it. False for any other name; *pidNs is 0 where the name
// gives no namespace.
bool KoIpcParseRecordName(const char *name, pid_t *pid, u32 *pidNs);

// This process's pid and time namespaces (the inodes of /proc/thread-self/ns/
// pid and time; 0 when unknown, and for time namespaces on a kernel without
// them): ids and start times of another namespace say nothing about this
// one's.
u32 KoIpcPidNamespace();
u32 KoIpcTimeNamespace();
// This thread's IPC namespace, the only one whose processes its events
// reach (the inode of /proc/thread-self/ns/ipc; 0 when unknown).
u32 KoIpcIpcNamespace();

// Whether /proc shows the processes of this process's pid namespace (it
// may be mounted from another).
bool KoIpcProcOfThisNamespace();
