#include "packedfile.h"

#include "computecrc32.h"
#include "fdio.h"
#include "lzmaioout.h"
#include "publishfiles.h"
#include "streams.h"
#include "unpacklzmafile.h"

#include <QByteArray>
#include <QFile>

#include <lzma.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const qint64 kChunk = 1 << 20;

class Encoder
{
public:
    ~Encoder() { lzma_end(&m_Stream); }
    lzma_stream* get() { return &m_Stream; }

private:
    lzma_stream m_Stream = LZMA_STREAM_INIT;
};

// The engine's checksum of the file, taken a part at a time.
bool crcOf(int fd, qint64 size, uint32_t* crc)
{
    QByteArray chunk(int(kChunk), Qt::Uninitialized);
    uint32_t sum = deltapatch::ComputeCrc32(nullptr, 0);
    qint64 done = 0;
    while (done < size) {
        const qint64 got = readFullyAt(fd, chunk.data(), qMin(kChunk, size - done), done);
        if (got <= 0)
            return false;
        sum = deltapatch::ComputeCrc32(reinterpret_cast<const uint8_t*>(chunk.constData()), size_t(got), sum);
        done += got;
    }
    *crc = sum;
    return true;
}

// The container's header and the block's own: magic, CRC, the plain
// directive, the dictionary's property byte and the unpacked size.
bool writeHeader(int out, uint32_t crc, uint8_t property, qint64 size)
{
    deltapatch::WriteStream header;
    return deltapatch::WriteLzmaHeader(&header, crc) && header.WriteVarint32(deltapatch::kLzmaDirectivePlain)
        && header.Write(&property, 1) && header.WriteVarint32(uint32_t(size))
        && writeFully(out, reinterpret_cast<const char*>(header.Data()), qint64(header.Size()));
}

QString pack(const QString& source, const QString& destination)
{
    const UniqueFd in(openRetrying(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (!in.isValid() || ::fstat(in.get(), &st) != 0)
        return QStringLiteral("cannot read %1: %2").arg(source, errnoText());
    const qint64 size = qint64(st.st_size);
    if (size == 0)
        return QStringLiteral("the packed-file format holds no empty file");
    if (size > kMaxPackedFileBytes)
        return QStringLiteral("the packed-file format holds files of at most 4 GiB - 1 bytes (%1), and this one has %2")
            .arg(kMaxPackedFileBytes)
            .arg(size);
    uint32_t crc = 0;
    if (!crcOf(in.get(), size, &crc))
        return QStringLiteral("cannot read %1: %2").arg(source, errnoText());

    // The engine's block writer, fed a part at a time.
    uint8_t property = 0;
    Encoder encoder;
    switch (deltapatch::StartLzma2BlockEncoder(encoder.get(), uint64_t(size), deltapatch::kLzma2BlockPreset,
                                               0xFFFFFFFFu, &property)) {
    case deltapatch::Lzma2EncoderStart::Started: break;
    case deltapatch::Lzma2EncoderStart::PresetRefused:
        return QStringLiteral("the LZMA2 encoder has no preset %1").arg(deltapatch::kLzma2BlockPreset);
    case deltapatch::Lzma2EncoderStart::NotStarted:
        return QStringLiteral("the LZMA2 encoder cannot start (out of memory?)");
    }

    if (!ensureParent(destination))
        return QStringLiteral("cannot create the folder of %1").arg(destination);
    const UniqueFd out(
        openRetrying(QFile::encodeName(destination).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.isValid() || !writeHeader(out.get(), crc, property, size))
        return QStringLiteral("cannot write %1: %2").arg(destination, errnoText());

    QByteArray input(int(kChunk), Qt::Uninitialized), output(int(kChunk), Qt::Uninitialized);
    lzma_stream* stream = encoder.get();
    qint64 read = 0;
    lzma_ret ret = LZMA_OK;
    while (ret != LZMA_STREAM_END) {
        if (stream->avail_in == 0 && read < size) {
            const qint64 got = readFullyAt(in.get(), input.data(), qMin(kChunk, size - read), read);
            if (got <= 0)
                return QStringLiteral("cannot read %1: %2")
                    .arg(source, got < 0 ? errnoText() : QStringLiteral("it became shorter"));
            stream->next_in = reinterpret_cast<const uint8_t*>(input.constData());
            stream->avail_in = size_t(got);
            read += got;
        }
        stream->next_out = reinterpret_cast<uint8_t*>(output.data());
        stream->avail_out = size_t(output.size());
        ret = lzma_code(stream, read < size ? LZMA_RUN : LZMA_FINISH);
        if (ret != LZMA_OK && ret != LZMA_STREAM_END)
            return QStringLiteral("the LZMA2 encoder failed (%1)")
                .arg(ret == LZMA_MEM_ERROR ? QStringLiteral("out of memory") : QString::number(int(ret)));
        const qint64 made = output.size() - qint64(stream->avail_out);
        if (!writeFully(out.get(), output.constData(), made))
            return QStringLiteral("cannot write %1: %2").arg(destination, errnoText());
    }
    return QString();
}

} // namespace

QString writePackedFile(const QString& source, const QString& destination)
{
    const QString why = pack(source, destination);
    // Only ever a half-written file of this run.
    if (!why.isEmpty())
        QFile::remove(destination);
    return why;
}
