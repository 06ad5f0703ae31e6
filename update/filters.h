// Which components of the offered products a filtered download keeps.
#pragma once

#include "nimrelay/nimrelay.h"

namespace update {

using ComponentFilter = bool (*)(const NIMRELAY_EntityItem& component, const NIMRELAY_Product* names, int count);

bool onlyPatterns(const NIMRELAY_EntityItem& component, const NIMRELAY_Product* names, int count);
bool onlyPatternsNoVexo(const NIMRELAY_EntityItem& component, const NIMRELAY_Product* names, int count);
bool onlyNamedComponents(const NIMRELAY_EntityItem& component, const NIMRELAY_Product* names, int count);

// Fetches what the request covers, keeps the components that pass the filter
// and downloads only those; information then tells what was downloaded.
NIMRELAY_Status filterAndDownload(ComponentFilter filter, NIMRELAY_Context* context, const NIMRELAY_Product* products,
                                  int count, const NIMRELAY_Source* sources, int sourceCount,
                                  NIMRELAY_Information*& information, const NIMRELAY_Product* names, int nameCount);

}  // namespace update
