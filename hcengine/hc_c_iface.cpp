/*
 * C entry points that hand init, shutdown and check requests to the single HCEngine instance.
 */
#include "hcengine/hcengine.h"

int InitHCEngine(void)
{
    return Singleton<HCEngine>::GetInstance().InitHCEngine();
}

void FiniHCEngine(void)
{
    Singleton<HCEngine>::GetInstance().FiniHCEngine();
}

void DoHealthCheck(void)
{
    Singleton<HCEngine>::GetInstance().SignalDoHCThread();
}
