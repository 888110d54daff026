#include "utils.hpp"
