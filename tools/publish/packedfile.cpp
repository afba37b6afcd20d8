#include "packedfile.h"

#include "fdio.h"
#include "publishfiles.h"
#include "streams.h"
#include "unpacklzmafile.h"

#include <QByteArray>
#include <QFile>

#include <lzma.h>
#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const qint64 kChunk = 1 << 20;
// The engine's block writer: preset 9, the dictionary no larger than the
// file (nor below 4 KiB).
const uint32_t kPreset = 9;
const uint32_t kMinDictionary = 4096;

class Encoder
{
public:
    ~Encoder() { lzma_end(&m_Stream); }
    lzma_stream* get() { return &m_Stream; }

private:
    lzma_stream m_Stream = LZMA_STREAM_INIT;
};

// The engine's checksum: the CRC-32 register without its final XOR.
bool crcOf(int fd, qint64 size, uint32_t* crc)
{
    QByteArray chunk(int(kChunk), Qt::Uninitialized);
    uLong register32 = crc32(0L, Z_NULL, 0);
    qint64 done = 0;
    while (done < size) {
        const qint64 got = readFullyAt(fd, chunk.data(), qMin(kChunk, size - done), done);
        if (got <= 0)
            return false;
        register32 = crc32(register32, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(got));
        done += got;
    }
    *crc = uint32_t(register32) ^ 0xFFFFFFFFu;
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

    lzma_options_lzma options;
    if (lzma_lzma_preset(&options, kPreset))
        return QStringLiteral("the LZMA2 encoder has no preset %1").arg(kPreset);
    if (options.dict_size > uint64_t(size))
        options.dict_size = size > kMinDictionary ? uint32_t(size) : kMinDictionary;
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    uint8_t property = 0;
    Encoder encoder;
    if (lzma_properties_encode(&filters[0], &property) != LZMA_OK
        || lzma_raw_encoder(encoder.get(), filters) != LZMA_OK)
        return QStringLiteral("the LZMA2 encoder cannot start (out of memory?)");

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
