// BLIPTUNE_CAPTURE: the rendered sound as a 16-bit PCM mono 48 kHz WAV file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct sf_private_tag;

namespace emulated::sound
{

class CaptureFile
{
  public:
    // Creates (or empties) the file. On failure error() says why.
    explicit CaptureFile(const char *path);
    ~CaptureFile();
    CaptureFile(const CaptureFile &) = delete;
    CaptureFile &operator=(const CaptureFile &) = delete;

    bool is_open() const { return file_ != nullptr; }
    const std::string &error() const { return error_; }

    void write(const std::vector<int16_t> &samples);
    // Completes the header; later writes go nowhere.
    void close();

  private:
    sf_private_tag *file_ = nullptr;
    std::string error_;
};

}  // namespace emulated::sound
