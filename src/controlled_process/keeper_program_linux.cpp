// varn-job-keeper: the keeper of one job, started by the program (keeper.hpp).
#include "controlled_process/keeper.hpp"

int main(int argc, char** argv) { return varn::controlled_process::keeper::keeper_main(argc, argv); }
