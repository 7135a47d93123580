// Boost.URL compiled into the cross build (no Windows Boost library is packaged here).
#include <boost/url/src.hpp>
