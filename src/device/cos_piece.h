// How much of a transfer cut into commands one command carries, for both
// card command layers: the card's own maximum may exceed what the road to
// the key takes in one exchange.
#pragma once

#include "ko/apdu.h"

namespace ko {

// What one exchange by one way carries to a slot's key and back
// (DrvGetApduLimits): the longest APDU and the most answer data.
struct Carried {
    u32 apdu;
    u32 answer;
};

// The bytes of one piece: no more than the card's maximum and no more than
// one exchange carries. A piece that goes to the card rides in head (the
// command as it is sent, without the piece) and gets the room the longest
// APDU leaves after head's own bytes; a piece that comes back (no head) is
// one answer. 0 when not one byte fits.
inline u32 PieceStep(u32 cardMax, const Carried &road, const Apdu *head)
{
    const size_t room = head ? head->DataRoom(road.apdu) : road.answer;
    return room < cardMax ? static_cast<u32>(room) : cardMax;
}

} // namespace ko
