#include "sound/capture.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "sound/renderer.h"

namespace emulated::sound
{

namespace
{

using Io = CaptureFile::Io;

sf_count_t io_length(void *user)
{
    return static_cast<Io *>(user)->length;
}

sf_count_t io_seek(sf_count_t offset, int whence, void *user)
{
    Io &io = *static_cast<Io *>(user);
    off_t base = whence == SEEK_CUR ? io.position : whence == SEEK_END ? io.length : 0;
    io.position = base + offset;
    return io.position;
}

sf_count_t io_read(void *, sf_count_t, void *)
{
    return 0;  // a file that is only written
}

// The length counts the bytes the system took and no others; the first failure's errno is kept
// and ends all writing.
sf_count_t io_write(const void *data, sf_count_t count, void *user)
{
    Io &io = *static_cast<Io *>(user);
    const char *bytes = static_cast<const char *>(data);
    if (io.holding) {
        if (io.position < 0 || io.position + count > static_cast<off_t>(sizeof io.held)) {
            return 0;
        }
        std::memcpy(io.held + io.position, bytes, static_cast<size_t>(count));
        io.position += count;
        io.length = std::max(io.length, io.position);
        return count;
    }
    sf_count_t done = 0;
    while (done < count && io.error == 0) {
        ssize_t written =
            pwrite(io.fd, bytes + done, static_cast<size_t>(count - done), io.position + done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            io.error = written < 0 ? errno : ENOSPC;
            break;
        }
        done += written;
    }
    io.position += done;
    if (io.position > io.length) {
        io.length = io.position;
    }
    return done;
}

sf_count_t io_tell(void *user)
{
    return static_cast<Io *>(user)->position;
}

SF_VIRTUAL_IO io_calls = {io_length, io_seek, io_read, io_write, io_tell};

constexpr off_t header_bytes = 44;

// The header at the file's start, all of it, or the system's reason why not (a write that
// takes part of it is asked again, for the reason of the part it refuses).
int write_header(int fd, const unsigned char *header, size_t length)
{
    for (size_t done = 0; done < length;) {
        ssize_t written = pwrite(fd, header + done, length - done, static_cast<off_t>(done));
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return written < 0 ? errno : ENOSPC;
        }
        done += static_cast<size_t>(written);
    }
    // A file written over in place (where no new file could be made beside it): the rest is
    // cut off once the header says it holds nothing, so that it is a WAV file at every moment.
    struct stat status;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) &&
        status.st_size > static_cast<off_t>(length) &&
        ftruncate(fd, static_cast<off_t>(length)) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

CaptureFile::CaptureFile(int fd, std::string named_as) : named_as_(std::move(named_as))
{
    SF_INFO info{};
    info.samplerate = output_hz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open_virtual(&io_calls, SFM_WRITE, &info, &io_);
    if (file_ == nullptr) {
        error_ = sf_strerror(nullptr);
        return;
    }
    // libsndfile's first header counts a RIFF chunk of 8 bytes; the one it writes from the
    // length is whole. Only that one goes to the file.
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (io_.length != header_bytes || io_.position != header_bytes) {
        error_ = "libsndfile made no 44-byte header";
    } else {
        // A descriptor of our own: the samples are written by the render thread, whatever the
        // host does with its own.
        io_.fd = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        int failure = io_.fd < 0 ? errno : write_header(io_.fd, io_.held, header_bytes);
        if (failure != 0) {
            error_ = std::strerror(failure);
        }
    }
    if (!error_.empty()) {
        io_.error = EBADF;  // nothing more goes anywhere, the last header included
        sf_close(file_);
        file_ = nullptr;
        if (io_.fd >= 0) {
            ::close(io_.fd);
            io_.fd = -1;
        }
        return;
    }
    io_.holding = false;
    // From now on libsndfile writes the header after every write of samples.
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

CaptureFile::~CaptureFile()
{
    close();
}

bool CaptureFile::write(const std::vector<int16_t> &samples)
{
    if (file_ == nullptr || !failure_.empty()) {
        return failure_.empty();
    }
    if (!samples.empty()) {
        sf_write_short(file_, samples.data(), static_cast<sf_count_t>(samples.size()));
    }
    if (io_.error == 0) {
        return true;
    }
    // The part of a sample that made it counts for nothing: the header is rewritten to the
    // whole samples (its bytes lie inside the file and still go in), then the rest is cut off.
    int reason = io_.error;
    off_t end = io_.length;
    io_.length = header_bytes + (end - header_bytes) / 2 * 2;
    io_.error = 0;
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    io_.error = reason;  // and nothing more is written
    if (io_.length != end && ftruncate(io_.fd, io_.length) != 0) {
        io_.length = end;
    }
    char line[160];
    std::snprintf(
        line, sizeof line, " could not be written (%s): it holds the first %.3f s of the sound",
        std::strerror(reason), static_cast<double>(io_.length - header_bytes) / 2 / output_hz);
    failure_ = "bliptune: " + named_as_ + line;
    return false;
}

void CaptureFile::close()
{
    if (file_ != nullptr) {
        sf_close(file_);  // after a failure its last header goes nowhere: the file is complete
        file_ = nullptr;
        ::close(io_.fd);
        io_.fd = -1;
    }
}

}  // namespace emulated::sound
