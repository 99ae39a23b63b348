// For the DOSBox tests: a failed test's session files stay for a look.
#pragma once

#include <gtest/gtest.h>
#include <iostream>

#include "dosbox_session.h"

namespace dosbox
{

// Keeps a session's files for a look when the test has failed.
class KeptOnFailure
{
  public:
    explicit KeptOnFailure(dosbox::Session &session) : session_(session) {}
    ~KeptOnFailure()
    {
        if (testing::Test::HasFailure()) {
            session_.keep();
            std::cerr << "The session's files are kept in " << session_.drive().parent_path()
                      << "\n";
        }
    }

  private:
    dosbox::Session &session_;
};

}  // namespace dosbox
