/* The file system's card side on a real slot: the vendor card commands. */
#include "fat_fs.h"

namespace fat {

u32 SlotCard::Select(u16 fileId) { return CosSelectFile(slot_, fileId); }

u32 SlotCard::Read(u32 offset, u32 length, u8 *out)
{
    return CosReadBinary(slot_, offset, length, out);
}

u32 SlotCard::Update(const u8 *data, u32 offset, u32 length)
{
    return CosUpdateBinary(slot_, data, offset, length);
}

} // namespace fat
