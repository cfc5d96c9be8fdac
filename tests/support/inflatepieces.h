#ifndef INFLATEPIECES_H
#define INFLATEPIECES_H

#include "streaminflater.h"

#include <QByteArray>

#include <algorithm>

// A raw deflate stream fed to the large-entry inflater as the unpacking feeds
// it: pieces of inPiece bytes, inflated into room of outRoom. Header only: the
// tests and the fuzz target that use it link the inflater already.
namespace InflatePieces {

enum Outcome { Ends, Refused, CutShort, TooLarge };

inline Outcome inflate(StreamInflater &inflater, const QByteArray &stream, int inPiece, int outRoom,
                       QByteArray *made, int limit = 1 << 30)
{
    if (!inflater.reset())
        return Refused;
    QByteArray room(outRoom, Qt::Uninitialized);
    int fed = 0;
    StreamInflater::Result result = StreamInflater::NeedInput;
    for (;;) {
        // Full room first: what is held inside may come without more input.
        if (result == StreamInflater::NeedInput && inflater.pendingInput() == 0) {
            if (fed == stream.size())
                return CutShort;
            const int piece = std::min(inPiece, stream.size() - fed);
            inflater.setInput(stream.constData() + fed, piece);
            fed += piece;
        }
        qint64 produced = 0;
        result = inflater.inflate(room.data(), outRoom, &produced);
        if (produced < 0 || produced > outRoom)
            return Refused;
        made->append(room.constData(), int(produced));
        if (result == StreamInflater::DataError)
            return Refused;
        if (result == StreamInflater::StreamEnd)
            return Ends;
        if (made->size() > limit)
            return TooLarge;
        // No progress is possible: the unpacking refuses the entry here too.
        if (result == StreamInflater::NeedInput && produced == 0 && inflater.pendingInput() != 0)
            return Refused;
    }
}

} // namespace InflatePieces

#endif // INFLATEPIECES_H
