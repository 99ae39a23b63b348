#include "4_capture.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>

#include "2_renderer.h"

namespace emulated::sound
{

CaptureFile::CaptureFile(const char *path)
{
    // Opened here rather than by libsndfile, for the system's own words when it cannot be.
    int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        error_ = std::strerror(errno);
        return;
    }
    SF_INFO info{};
    info.samplerate = output_hz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    file_ = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (file_ == nullptr) {
        error_ = sf_strerror(nullptr);
        ::close(fd);
        return;
    }
    // The header tells the length after every write, so the file is a valid WAV file even if
    // the process is killed outright before it can close it.
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
}

CaptureFile::~CaptureFile()
{
    close();
}

void CaptureFile::write(const std::vector<int16_t> &samples)
{
    if (file_ != nullptr && !samples.empty()) {
        sf_write_short(file_, samples.data(), static_cast<sf_count_t>(samples.size()));
    }
}

void CaptureFile::close()
{
    if (file_ != nullptr) {
        sf_close(file_);
        file_ = nullptr;
    }
}

}  // namespace emulated::sound
