// Process-level helpers of the tunnel application.
#pragma once
