// The root of the object model and the factory through which every object
// of the model is made.
#include "ko/device_manager.h"
#include "ko/main_tool_manager.h"
#include "ko/model_classes.h"

namespace vorelin {

// Counted up before it is read, so the first object gets id 1. That leaves 0 free for holders that
// use it to mean "no object", until the counter wraps.
std::atomic<u32> g_u4ObjectIdNext{0};

CObject::CObject() : m_i4RefCount(0), m_u4ObjectId(++g_u4ObjectIdNext) {}

// A copy is a new object: count 0 and a fresh id.
CObject::CObject(const CObject &) : IObject(), m_i4RefCount(0), m_u4ObjectId(++g_u4ObjectIdNext) {}

// Assignment copies nothing. The count and the id belong to the object itself, and taking over
// another object's count would break its lifetime.
CObject &CObject::operator=(const CObject &) { return *this; }

CObject::~CObject() {}

u32 CObject::AddRef() { return static_cast<u32>(++m_i4RefCount); }

u32 CObject::Release()
{
    // The result is kept in a local because the object may be gone by the return statement.
    // Objects start at count 0, so each needs an AddRef before its first Release; without it the
    // count goes to -1 and the delete is missed.
    const i32 count = --m_i4RefCount;
    if (count == 0)
        delete this;
    return static_cast<u32>(count);
}

u32 CObject::GetObjedtId() const { return m_u4ObjectId; }

namespace {
std::atomic<PFN_CreateMainToolManager> g_pfnCreateMainToolManager{nullptr};

// Turns the count of 0 that a fresh object has into the 1 its receiver owns and must Release. Null
// passes through.
template <class T>
T *WithReference(T *object)
{
    if (object)
        object->AddRef();
    return object;
}
} // namespace

void SetMainToolManagerCreator(PFN_CreateMainToolManager creator)
{
    g_pfnCreateMainToolManager = creator;
}

IManagerFactory *CManagerFactory::s_pSingletonFactory = nullptr;

IManagerFactory *IManagerFactory::GetInstance()
{
    if (!CManagerFactory::s_pSingletonFactory)
        CManagerFactory::s_pSingletonFactory = new CManagerFactory();
    return CManagerFactory::s_pSingletonFactory;
}

CManagerFactory::CManagerFactory()
    : m_pCertStore(nullptr), m_pDeviceManager(nullptr), m_pMainToolManager(nullptr),
      m_pNotificationManager(nullptr)
{}

CManagerFactory::~CManagerFactory() {}

ICertStore *CManagerFactory::GetSingletonCertStore(IConfig *) { return nullptr; }

IDeviceManager *CManagerFactory::GetSingletonDeviceManager(IConfig *config)
{
    // The factory keeps one reference and each caller gets another, so the first call adds two.
    // The config matters only when the manager is made; later calls ignore theirs.
    if (!m_pDeviceManager)
        m_pDeviceManager = WithReference(new CDeviceManager(config));
    return WithReference(m_pDeviceManager);
}

IMainToolManager *CManagerFactory::GetSingletonMainToolManager(IConfig *config)
{
    if (!m_pMainToolManager) {
        const PFN_CreateMainToolManager create = g_pfnCreateMainToolManager;
        // Nothing is stored on this path, so a later call can still succeed once a creator has
        // been set.
        if (!create)
            return nullptr;
        m_pMainToolManager = create(config);
    }
    return WithReference(m_pMainToolManager);
}

INotificationManager *CManagerFactory::GetSingletonNotificationManager(IConfig *)
{
    return nullptr;
}

IConfig *CManagerFactory::CreateConfig(u32 language)
{
    const u8 *table = g_pu1ConfigProjStd;
    // Big-endian length in front of the data: bytes 00 00 01 02 give 258, and the data itself
    // starts at offset 4.
    const u32 length = static_cast<u32>(table[0]) << 24 | static_cast<u32>(table[1]) << 16 |
                       static_cast<u32>(table[2]) << 8 | table[3];
    IConfig *config = WithReference(new CConfig(table + 4, length));
    config->SetLanguage(language);
    return config;
}

ICert *CManagerFactory::CreateCert(ICryptDevice *device, u32 cntHandle, u32 keySpec)
{
    return WithReference(new CCert(device, cntHandle, keySpec));
}

ICryptDevice *CManagerFactory::CreateDevice(u32 slotId, IDeviceManager *manager)
{
    return WithReference(new CCryptDevice(slotId, manager, 1));
}

IApplication *CManagerFactory::CreateApp(ICryptDevice *device, u32 appHandle)
{
    return WithReference(new CApplication(device, appHandle));
}

} // namespace vorelin
