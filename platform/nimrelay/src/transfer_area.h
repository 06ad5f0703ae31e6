// A download's own folder in the repository, "transfer.<random>", where it
// fetches files before it takes the repository's lock, so that a slow source
// delays no other operation on the repository. The folder is flock'ed by its
// operation as long as it lives; the operation removes it at its end, and
// whoever takes the repository's lock next removes those whose operation died
// (their flock is free). Being in the repository folder, its files are moved
// into packages by a rename.
#pragma once

#include "fd.h"
#include "nimrelay/nimrelay.h"

#include <string>

namespace nimrelay {

bool isTransferAreaName(const std::string& name);

class TransferArea {
public:
    TransferArea() = default;
    ~TransferArea();
    TransferArea(const TransferArea&) = delete;
    TransferArea& operator=(const TransferArea&) = delete;

    // Makes and locks a new area in the repository folder.
    NIMRELAY_Status claim(int repository);
    bool claimed() const { return m_folder.valid(); }
    int folder() const { return m_folder.get(); }
    // Moves a file of the area into packages under a new temporary name made
    // from stem, given in moved.
    bool moveInto(const std::string& name, int packages, const std::string& stem, std::string& moved);

private:
    Fd m_repository;
    Fd m_folder;
    std::string m_name;
};

// Removes the areas whose operation ended without removing its own.
void removeAbandonedAreas(int repository);

}  // namespace nimrelay
