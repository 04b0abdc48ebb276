// Producer/consumer attachment of a process to the shared-memory log ring.
#pragma once
#include "ko/base.h"

struct tagBlkLogItem;

class CKoShmLogger {
public:
    CKoShmLogger();
    virtual ~CKoShmLogger();
    bool Connect(bool listening);
    bool Disconnect();
    bool IsConnect() const;
    bool SetLogItem(const tagBlkLogItem &record);

private:
    bool m_connected = false;
    bool m_listening = false;
};
