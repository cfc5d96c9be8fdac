#ifndef STREAMINFLATER_H
#define STREAMINFLATER_H

#include <QtGlobal>

#include <memory>

// Inflates a raw deflate stream piece by piece, for entries too large to
// hold whole; the caller feeds the compressed bytes in big reads.
class StreamInflater
{
public:
    enum Result { NeedInput, OutputFull, StreamEnd, DataError };

    StreamInflater();
    ~StreamInflater();
    StreamInflater(const StreamInflater &) = delete;
    StreamInflater &operator=(const StreamInflater &) = delete;

    bool reset();
    void setInput(const char *data, qint64 size);
    qint64 pendingInput() const;
    // Inflates into out until the input is used up, out is full or the stream ends.
    Result inflate(char *out, qint64 capacity, qint64 *produced);

private:
    struct Stream;
    std::unique_ptr<Stream> stream;
};

#endif // STREAMINFLATER_H
