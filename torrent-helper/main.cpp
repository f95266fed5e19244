/*
 * Passes the command line to runHelper and returns its result as the exit status.
 */
#include "torrent-helper/startup.hpp"

int main(int argc, char** argv) {
  return kuv::torrent::runHelper(argc, argv, kuv::torrent::execTransferEngine,
                                 kuv::torrent::kEngineProgram);
}
