/*
 * Creates the scheduled task that starts the client elevated, and reads back the parts of a
 * definition that decide whether it is acceptable. registerElevationTask gets the wanted values
 * from elevationTaskDefinition, fills a new definition over COM, checks it through
 * readTaskDefinition and taskDefinitionMatches, and only then registers it in the root folder.
 * Failures of the COM steps come back as text with the HRESULT.
 */
#include "platform/windows/task_definition.h"

#include "platform/common/host_names.h"
#include "platform/windows/com_ref.h"
#include "platform/windows/elevation.h"
#include "platform/windows/wide.h"

#include <windows.h>

#include <taskschd.h>

#include <cstdio>

namespace orvel::platform {

// False means that a COM call failed, and out may then be partly filled. True means that the
// definition could be read, not that it is the wanted one.
bool readTaskDefinition(ITaskDefinition *definition, ScheduledTaskDefinition &out) {
    ComRef<IPrincipal> principal;
    if (FAILED(definition->get_Principal(principal.put())) || !principal.get()) {
        return false;
    }
    Bstr userId;
    TASK_RUNLEVEL_TYPE runLevel = TASK_RUNLEVEL_LUA;
    TASK_LOGON_TYPE logonType = TASK_LOGON_NONE;
    if (FAILED(principal->get_UserId(userId.put())) || FAILED(principal->get_RunLevel(&runLevel)) ||
        FAILED(principal->get_LogonType(&logonType))) {
        return false;
    }
    out.principalUserId = userId.text();
    out.highestRunLevel = runLevel == TASK_RUNLEVEL_HIGHEST;
    out.interactiveTokenLogon = logonType == TASK_LOGON_INTERACTIVE_TOKEN;

    ComRef<IActionCollection> actions;
    LONG count = 0;
    if (FAILED(definition->get_Actions(actions.put())) || !actions.get() ||
        FAILED(actions->get_Count(&count))) {
        return false;
    }
    // With 3 actions, out gets two blank ones: its size shows that there is not exactly one, but
    // is not the real count.
    if (count != 1) {
        // Only a single action can match; the rest need not be read.
        out.actions.resize(count < 0 ? 0 : 2);
        return true;
    }
    out.actions.resize(1);
    ComRef<IAction> action;
    TASK_ACTION_TYPE type = TASK_ACTION_EXEC;
    // Task Scheduler collections count from 1, so this is the first action.
    if (FAILED(actions->get_Item(1, action.put())) || !action.get() ||
        FAILED(action->get_Type(&type))) {
        return false;
    }
    ComRef<IExecAction> exec;
    // Another kind of action is still a readable definition, so the result is true, with the
    // single entry left as resize made it.
    if (type != TASK_ACTION_EXEC ||
        FAILED(action->QueryInterface(IID_IExecAction, reinterpret_cast<void **>(exec.put()))) ||
        !exec.get()) {
        return true;
    }
    Bstr path;
    Bstr arguments;
    Bstr workingDirectory;
    if (FAILED(exec->get_Path(path.put())) || FAILED(exec->get_Arguments(arguments.put())) ||
        FAILED(exec->get_WorkingDirectory(workingDirectory.put()))) {
        return false;
    }
    ScheduledTaskDefinition::Action &first = out.actions.front();
    first.isExecutable = true;
    first.path = path.text();
    // A task without an arguments string keeps the field's initial value instead of getting
    // converted text.
    if (!arguments.isNull()) {
        first.arguments = arguments.text();
    }
    first.workingDirectory = workingDirectory.text();
    return true;
}
namespace {
// Appends the code as eight hex digits, for example "no new task (0x80070005)" for access denied.
// Text beyond 95 characters is cut off.
std::string failure(const char *step, HRESULT result) {
    char text[96];
    std::snprintf(text, sizeof text, "%s (0x%08lx)", step, static_cast<unsigned long>(result));
    return text;
}
} // namespace

std::string registerElevationTask(const std::wstring &exePath, const std::wstring &userSid) {
    const ScheduledTaskDefinition wanted = elevationTaskDefinition(toU16(exePath), toU16(userSid));
    // Checked before front() below, which needs an element.
    if (wanted.actions.size() != 1) {
        return "no executable folder in the path";
    }
    const ScheduledTaskDefinition::Action &exec = wanted.actions.front();

    ComRef<ITaskService> service;
    HRESULT result = CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                                      IID_ITaskService, reinterpret_cast<void **>(service.put()));
    if (FAILED(result) || !service.get()) {
        return failure("the Task Scheduler cannot be created", result);
    }
    // An empty VARIANT stands for a default: in Connect the local machine and the current user, in
    // the registration below no separate account, password or security descriptor.
    VARIANT empty;
    VariantInit(&empty);
    ComRef<ITaskFolder> root;
    const Bstr rootName(L"\\");
    // Assigning inside FAILED keeps the code of the step that failed, and the || chain stops
    // there, so root is not used after a failed Connect.
    if (FAILED(result = service->Connect(empty, empty, empty, empty)) ||
        FAILED(result = service->GetFolder(rootName.get(), root.put())) || !root.get()) {
        return failure("the Task Scheduler cannot be reached", result);
    }
    ComRef<ITaskDefinition> task;
    if (FAILED(result = service->NewTask(0, task.put())) || !task.get()) {
        return failure("no new task", result);
    }
    ComRef<IRegistrationInfo> info;
    // The description is only informative, so a failure here does not stop the registration.
    if (SUCCEEDED(task->get_RegistrationInfo(info.put())) && info.get()) {
        const Bstr description(L"Starts Orvel VPN with the rights its tunnel needs.");
        info->put_Description(description.get());
    }
    ComRef<IPrincipal> principal;
    const Bstr userId(toWide(wanted.principalUserId));
    // The interactive token makes the task run in the user's existing logon session without a
    // stored password, and the highest run level gives it the elevated token where the user has
    // one. Every step is checked, since the read-back below compares these values.
    if (FAILED(result = task->get_Principal(principal.put())) || !principal.get() ||
        FAILED(result = principal->put_UserId(userId.get())) ||
        FAILED(result = principal->put_LogonType(wanted.interactiveTokenLogon
                                                     ? TASK_LOGON_INTERACTIVE_TOKEN
                                                     : TASK_LOGON_NONE)) ||
        FAILED(result = principal->put_RunLevel(wanted.highestRunLevel ? TASK_RUNLEVEL_HIGHEST
                                                                       : TASK_RUNLEVEL_LUA))) {
        return failure("the principal cannot be set", result);
    }
    ComRef<ITaskSettings> settings;
    // These results are not checked, and readTaskDefinition does not look at settings either.
    if (SUCCEEDED(task->get_Settings(settings.put())) && settings.get()) {
        // It runs as long as the client does, on battery too, and only when asked.
        const Bstr unlimited(L"PT0S");
        // A zero duration means no limit; the scheduler's default would end the task after three
        // days.
        settings->put_ExecutionTimeLimit(unlimited.get());
        settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE);
        settings->put_StopIfGoingOnBatteries(VARIANT_FALSE);
        settings->put_AllowDemandStart(VARIANT_TRUE);
        // A start request that comes while the task is running does not launch a second instance.
        settings->put_MultipleInstances(TASK_INSTANCES_IGNORE_NEW);
    }
    ComRef<IActionCollection> actions;
    ComRef<IAction> action;
    ComRef<IExecAction> execAction;
    const Bstr path(toWide(exec.path));
    const Bstr folder(toWide(exec.workingDirectory));
    // Create returns the general IAction; the path and working directory belong to IExecAction,
    // hence the QueryInterface.
    if (FAILED(result = task->get_Actions(actions.put())) || !actions.get() ||
        FAILED(result = actions->Create(TASK_ACTION_EXEC, action.put())) || !action.get() ||
        FAILED(result = action->QueryInterface(IID_IExecAction,
                                               reinterpret_cast<void **>(execAction.put()))) ||
        !execAction.get() || FAILED(result = execAction->put_Path(path.get())) ||
        FAILED(result = execAction->put_WorkingDirectory(folder.get()))) {
        return failure("the action cannot be set", result);
    }

    ScheduledTaskDefinition written;
    // Done before anything is registered, so a mismatch leaves an existing task of that name as it
    // was.
    if (!readTaskDefinition(task.get(), written) ||
        !taskDefinitionMatches(written, toU16(userSid), toU16(exePath), resolveUserAccountSid)) {
        return "the definition would not be accepted by the client";
    }

    // The SID in the name gives each user a separate task.
    const Bstr taskName(toWide(kElevationTaskPrefix) + userSid);
    ComRef<IRegisteredTask> registered;
    // TASK_CREATE_OR_UPDATE replaces a task of the same name. The logon type is passed here as
    // well as in the principal.
    if (FAILED(result = root->RegisterTaskDefinition(
                   taskName.get(), task.get(), TASK_CREATE_OR_UPDATE, empty, empty,
                   TASK_LOGON_INTERACTIVE_TOKEN, empty, registered.put()))) {
        return failure("the task cannot be registered", result);
    }
    return {};
}

} // namespace orvel::platform
