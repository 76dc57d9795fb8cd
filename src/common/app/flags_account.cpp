#include "common/app/flags_account.h"

flags_account::flags_account() = default;

flags_account::~flags_account() = default;
