// Boost.JSON compiled into the cross build (no Windows Boost library is packaged here).
#include <boost/json/src.hpp>
