// Placeholder until the log ring lands: nothing attaches, records are dropped.
#include "shm_logger.h"

CKoShmLogger::CKoShmLogger() = default;
CKoShmLogger::~CKoShmLogger() { Disconnect(); }
bool CKoShmLogger::Connect(bool) { return false; }
bool CKoShmLogger::Disconnect() { return false; }
bool CKoShmLogger::IsConnect() const { return m_connected; }
bool CKoShmLogger::SetLogItem(const tagBlkLogItem &) { return false; }
