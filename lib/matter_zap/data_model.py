"""The device's data model: what lib/matter_zap/generate.py turns into the sources under
zap-generated/. Edit here, run `python3 lib/matter_zap/generate.py`, commit both.

Field types: u8 u16 u32 u64 bool, enum:<Enum> (8-bit), bitmap8, bitmap32, octstr, string,
list:<type>, struct:<Struct>, nullable:<type>, optional:<type>, fabric_idx, vendor_id,
group_id, node_id. Attribute storage: "ext" (served by cluster code), "ram", "nv".
Privileges: view, operate, manage, administer.
"""

from dataclasses import dataclass, field
from typing import List, Optional, Tuple


@dataclass
class Enum:
    name: str
    values: List[Tuple[str, int]]
    base: str = "uint8_t"


@dataclass
class Field:
    tag: int
    name: str
    type: str


@dataclass
class Struct:
    name: str
    fields: List[Field]
    fabric_scoped: bool = False


@dataclass
class Attr:
    name: str
    id: int
    type: str
    storage: str = "ext"
    writable: bool = False
    nullable: bool = False
    default: int = 0
    size: int = 0  # strings: maximum characters
    minmax: Optional[Tuple[int, int]] = None
    read_priv: str = "view"
    write_priv: str = "operate"


@dataclass
class Cmd:
    name: str
    id: int
    fields: List[Field] = field(default_factory=list)
    response: Optional[str] = None  # the name of a generated command
    invoke_priv: str = "operate"
    timed: bool = False


@dataclass
class Event:
    name: str
    id: int
    read_priv: str = "view"


@dataclass
class Cluster:
    name: str
    id: int
    attributes: List[Attr]
    feature_map: object  # an int (ram) or "ext"
    revision: object  # an int (ram) or "ext"
    commands: List[Cmd] = field(default_factory=list)
    responses: List[Cmd] = field(default_factory=list)
    events: List[Event] = field(default_factory=list)
    enums: List[Enum] = field(default_factory=list)
    structs: List[Struct] = field(default_factory=list)
    bitmaps: List[Enum] = field(default_factory=list)
    functions: Tuple[str, ...] = ()  # of "init", "attributeChanged", "shutdown"
    # Commands handled by a command handler of the cluster's code, not the generated dispatch.
    own_command_handler: bool = False


F = Field

IDENTIFY = Cluster(
    "Identify", 0x0003,
    enums=[
        Enum("EffectIdentifierEnum", [("kBlink", 0x00), ("kBreathe", 0x01), ("kOkay", 0x02),
                                      ("kChannelChange", 0x0B), ("kFinishEffect", 0xFE),
                                      ("kStopEffect", 0xFF)]),
        Enum("EffectVariantEnum", [("kDefault", 0x00)]),
        Enum("IdentifyTypeEnum", [("kNone", 0), ("kLightOutput", 1), ("kVisibleIndicator", 2),
                                  ("kAudibleBeep", 3), ("kDisplay", 4), ("kActuator", 5)]),
    ],
    attributes=[
        Attr("IdentifyTime", 0x0000, "u16", "ram", writable=True),
        Attr("IdentifyType", 0x0001, "enum:IdentifyTypeEnum", "ram"),
    ],
    feature_map=0, revision=5,
    commands=[
        Cmd("Identify", 0x00, [F(0, "identifyTime", "u16")], invoke_priv="manage"),
        Cmd("TriggerEffect", 0x40, [F(0, "effectIdentifier", "enum:EffectIdentifierEnum"),
                                    F(1, "effectVariant", "enum:EffectVariantEnum")],
            invoke_priv="manage"),
    ],
    functions=("init", "attributeChanged"),
)

GROUPS = Cluster(
    "Groups", 0x0004,
    bitmaps=[Enum("NameSupportBitmap", [("kGroupNames", 0x80)])],
    attributes=[Attr("NameSupport", 0x0000, "bitmap8", "ram")],
    feature_map=0, revision=4,
    commands=[
        Cmd("AddGroup", 0x00, [F(0, "groupID", "group_id"), F(1, "groupName", "string")],
            response="AddGroupResponse", invoke_priv="manage"),
        Cmd("ViewGroup", 0x01, [F(0, "groupID", "group_id")], response="ViewGroupResponse"),
        Cmd("GetGroupMembership", 0x02, [F(0, "groupList", "list:group_id")],
            response="GetGroupMembershipResponse"),
        Cmd("RemoveGroup", 0x03, [F(0, "groupID", "group_id")], response="RemoveGroupResponse",
            invoke_priv="manage"),
        Cmd("RemoveAllGroups", 0x04, [], invoke_priv="manage"),
        Cmd("AddGroupIfIdentifying", 0x05, [F(0, "groupID", "group_id"),
                                            F(1, "groupName", "string")], invoke_priv="manage"),
    ],
    responses=[
        Cmd("AddGroupResponse", 0x00, [F(0, "status", "u8"), F(1, "groupID", "group_id")]),
        Cmd("ViewGroupResponse", 0x01, [F(0, "status", "u8"), F(1, "groupID", "group_id"),
                                        F(2, "groupName", "string")]),
        Cmd("GetGroupMembershipResponse", 0x02, [F(0, "capacity", "nullable:u8"),
                                                 F(1, "groupList", "list:group_id")]),
        Cmd("RemoveGroupResponse", 0x03, [F(0, "status", "u8"), F(1, "groupID", "group_id")]),
    ],
    functions=("init",),
)

ONOFF = Cluster(
    "OnOff", 0x0006,
    enums=[
        Enum("StartUpOnOffEnum", [("kOff", 0), ("kOn", 1), ("kToggle", 2)]),
        Enum("EffectIdentifierEnum", [("kDelayedAllOff", 0), ("kDyingLight", 1)]),
        Enum("DelayedAllOffEffectVariantEnum", [("kDelayedOffFastFade", 0), ("kNoFade", 1),
                                                ("kDelayedOffSlowFade", 2)]),
        Enum("DyingLightEffectVariantEnum", [("kDyingLightFadeOff", 0)]),
    ],
    bitmaps=[
        Enum("Feature", [("kLighting", 0x1), ("kDeadFrontBehavior", 0x2), ("kOffOnly", 0x4)],
             base="uint32_t"),
        Enum("OnOffControlBitmap", [("kAcceptOnlyWhenOn", 0x1)]),
    ],
    attributes=[
        Attr("OnOff", 0x0000, "bool", "nv"),
        Attr("GlobalSceneControl", 0x4000, "bool", "ram", default=1),
        Attr("OnTime", 0x4001, "u16", "ram", writable=True),
        Attr("OffWaitTime", 0x4002, "u16", "ram", writable=True),
        Attr("StartUpOnOff", 0x4003, "enum:StartUpOnOffEnum", "nv", writable=True, nullable=True,
             minmax=(0, 2), write_priv="manage"),
    ],
    feature_map=1, revision=6,
    commands=[
        Cmd("Off", 0x00), Cmd("On", 0x01), Cmd("Toggle", 0x02),
        Cmd("OffWithEffect", 0x40, [F(0, "effectIdentifier", "enum:EffectIdentifierEnum"),
                                    F(1, "effectVariant", "u8")]),
        Cmd("OnWithRecallGlobalScene", 0x41),
        Cmd("OnWithTimedOff", 0x42, [F(0, "onOffControl", "bitmap8"), F(1, "onTime", "u16"),
                                     F(2, "offWaitTime", "u16")]),
    ],
    functions=("init", "shutdown"),
)

DESCRIPTOR = Cluster(
    "Descriptor", 0x001D,
    structs=[Struct("DeviceTypeStruct", [F(0, "deviceType", "u32"), F(1, "revision", "u16")])],
    attributes=[
        Attr("DeviceTypeList", 0x0000, "list:struct:DeviceTypeStruct"),
        Attr("ServerList", 0x0001, "list:u32"),
        Attr("ClientList", 0x0002, "list:u32"),
        Attr("PartsList", 0x0003, "list:u16"),
    ],
    feature_map="ext", revision="ext",
)

ACCESS_CONTROL = Cluster(
    "AccessControl", 0x001F,
    enums=[
        Enum("AccessControlEntryPrivilegeEnum", [("kView", 1), ("kProxyView", 2), ("kOperate", 3),
                                                 ("kManage", 4), ("kAdminister", 5)]),
        Enum("AccessControlEntryAuthModeEnum", [("kPase", 1), ("kCase", 2), ("kGroup", 3)]),
        Enum("ChangeTypeEnum", [("kChanged", 0), ("kAdded", 1), ("kRemoved", 2)]),
    ],
    structs=[
        Struct("AccessControlTargetStruct", [F(0, "cluster", "nullable:u32"),
                                             F(1, "endpoint", "nullable:u16"),
                                             F(2, "deviceType", "nullable:u32")]),
        Struct("AccessControlEntryStruct", [
            F(1, "privilege", "enum:AccessControlEntryPrivilegeEnum"),
            F(2, "authMode", "enum:AccessControlEntryAuthModeEnum"),
            F(3, "subjects", "nullable:list:node_id"),
            F(4, "targets", "nullable:list:struct:AccessControlTargetStruct"),
            F(254, "fabricIndex", "fabric_idx")], fabric_scoped=True),
    ],
    attributes=[
        Attr("Acl", 0x0000, "list:struct:AccessControlEntryStruct", writable=True,
             read_priv="administer", write_priv="administer"),
        Attr("SubjectsPerAccessControlEntry", 0x0002, "u16"),
        Attr("TargetsPerAccessControlEntry", 0x0003, "u16"),
        Attr("AccessControlEntriesPerFabric", 0x0004, "u16"),
    ],
    # Extension (0x0001) is not served, but its access is declared as the data model says.
    feature_map=0, revision="ext",
    events=[Event("AccessControlEntryChanged", 0x00, "administer")],
)

BASIC_INFORMATION = Cluster(
    "BasicInformation", 0x0028,
    structs=[Struct("CapabilityMinimaStruct", [F(0, "caseSessionsPerFabric", "u16"),
                                               F(1, "subscriptionsPerFabric", "u16")])],
    attributes=[
        Attr("DataModelRevision", 0x0000, "u16"),
        Attr("VendorName", 0x0001, "string", size=32),
        Attr("VendorID", 0x0002, "vendor_id"),
        Attr("ProductName", 0x0003, "string", size=32),
        Attr("ProductID", 0x0004, "u16"),
        Attr("NodeLabel", 0x0005, "string", "nv", writable=True, size=32, write_priv="manage"),
        Attr("Location", 0x0006, "string", writable=True, size=2, write_priv="administer"),
        Attr("HardwareVersion", 0x0007, "u16"),
        Attr("HardwareVersionString", 0x0008, "string", size=64),
        Attr("SoftwareVersion", 0x0009, "u32"),
        Attr("SoftwareVersionString", 0x000A, "string", size=64),
        Attr("ManufacturingDate", 0x000B, "string", size=16),
        Attr("PartNumber", 0x000C, "string", size=32),
        Attr("ProductURL", 0x000D, "longstring", size=256),
        Attr("ProductLabel", 0x000E, "string", size=64),
        Attr("SerialNumber", 0x000F, "string", size=32),
        Attr("LocalConfigDisabled", 0x0010, "bool", "nv", writable=True, write_priv="manage"),
        Attr("UniqueID", 0x0012, "string", size=32),
        Attr("CapabilityMinima", 0x0013, "struct:CapabilityMinimaStruct"),
        Attr("SpecificationVersion", 0x0015, "u32"),
        Attr("MaxPathsPerInvoke", 0x0016, "u16"),
    ],
    feature_map=0, revision=4,
    events=[Event("StartUp", 0x00), Event("ShutDown", 0x01), Event("Leave", 0x02),
            Event("ReachableChanged", 0x03)],
)

GENERAL_COMMISSIONING = Cluster(
    "GeneralCommissioning", 0x0030,
    enums=[
        Enum("CommissioningErrorEnum", [("kOk", 0), ("kValueOutsideRange", 1),
                                        ("kInvalidAuthentication", 2), ("kNoFailSafe", 3),
                                        ("kBusyWithOtherAdmin", 4)]),
        Enum("RegulatoryLocationTypeEnum", [("kIndoor", 0), ("kOutdoor", 1),
                                            ("kIndoorOutdoor", 2)]),
    ],
    structs=[Struct("BasicCommissioningInfo", [F(0, "failSafeExpiryLengthSeconds", "u16"),
                                               F(1, "maxCumulativeFailsafeSeconds", "u16")])],
    attributes=[
        Attr("Breadcrumb", 0x0000, "u64", "ram", writable=True, write_priv="administer"),
        Attr("BasicCommissioningInfo", 0x0001, "struct:BasicCommissioningInfo"),
        Attr("RegulatoryConfig", 0x0002, "enum:RegulatoryLocationTypeEnum"),
        Attr("LocationCapability", 0x0003, "enum:RegulatoryLocationTypeEnum"),
        Attr("SupportsConcurrentConnection", 0x0004, "bool"),
    ],
    feature_map=0, revision=2,
    commands=[
        Cmd("ArmFailSafe", 0x00, [F(0, "expiryLengthSeconds", "u16"), F(1, "breadcrumb", "u64")],
            response="ArmFailSafeResponse", invoke_priv="administer"),
        Cmd("SetRegulatoryConfig", 0x02, [F(0, "newRegulatoryConfig",
                                            "enum:RegulatoryLocationTypeEnum"),
                                          F(1, "countryCode", "string"),
                                          F(2, "breadcrumb", "u64")],
            response="SetRegulatoryConfigResponse", invoke_priv="administer"),
        Cmd("CommissioningComplete", 0x04, [], response="CommissioningCompleteResponse",
            invoke_priv="administer"),
    ],
    responses=[
        Cmd("ArmFailSafeResponse", 0x01, [F(0, "errorCode", "enum:CommissioningErrorEnum"),
                                          F(1, "debugText", "string")]),
        Cmd("SetRegulatoryConfigResponse", 0x03, [F(0, "errorCode",
                                                    "enum:CommissioningErrorEnum"),
                                                  F(1, "debugText", "string")]),
        Cmd("CommissioningCompleteResponse", 0x05, [F(0, "errorCode",
                                                      "enum:CommissioningErrorEnum"),
                                                    F(1, "debugText", "string")]),
    ],
    own_command_handler=True,
)

GENERAL_DIAGNOSTICS = Cluster(
    "GeneralDiagnostics", 0x0033,
    enums=[
        Enum("BootReasonEnum", [("kUnspecified", 0), ("kPowerOnReboot", 1), ("kBrownOutReset", 2),
                                ("kSoftwareWatchdogReset", 3), ("kHardwareWatchdogReset", 4),
                                ("kSoftwareUpdateCompleted", 5), ("kSoftwareReset", 6)]),
        Enum("InterfaceTypeEnum", [("kUnspecified", 0), ("kWiFi", 1), ("kEthernet", 2),
                                   ("kCellular", 3), ("kThread", 4)]),
    ],
    structs=[Struct("NetworkInterface", [
        F(0, "name", "string"), F(1, "isOperational", "bool"),
        F(2, "offPremiseServicesReachableIPv4", "nullable:bool"),
        F(3, "offPremiseServicesReachableIPv6", "nullable:bool"),
        F(4, "hardwareAddress", "octstr"), F(5, "IPv4Addresses", "list:octstr"),
        F(6, "IPv6Addresses", "list:octstr"), F(7, "type", "enum:InterfaceTypeEnum")])],
    attributes=[
        Attr("NetworkInterfaces", 0x0000, "list:struct:NetworkInterface"),
        Attr("RebootCount", 0x0001, "u16"),
        Attr("UpTime", 0x0002, "u64"),
        Attr("TestEventTriggersEnabled", 0x0008, "bool"),
    ],
    feature_map="ext", revision="ext",
    commands=[
        Cmd("TestEventTrigger", 0x00, [F(0, "enableKey", "octstr"), F(1, "eventTrigger", "u64")],
            invoke_priv="manage"),
        Cmd("TimeSnapshot", 0x01, [], response="TimeSnapshotResponse"),
    ],
    responses=[Cmd("TimeSnapshotResponse", 0x02, [F(0, "systemTimeMs", "u64"),
                                                   F(1, "posixTimeMs", "nullable:u64")])],
    events=[Event("BootReason", 0x03)],
)

ADMINISTRATOR_COMMISSIONING = Cluster(
    "AdministratorCommissioning", 0x003C,
    enums=[
        Enum("CommissioningWindowStatusEnum", [("kWindowNotOpen", 0), ("kEnhancedWindowOpen", 1),
                                               ("kBasicWindowOpen", 2)]),
        Enum("StatusCode", [("kBusy", 2), ("kPAKEParameterError", 3), ("kWindowNotOpen", 4)]),
    ],
    attributes=[
        Attr("WindowStatus", 0x0000, "enum:CommissioningWindowStatusEnum"),
        Attr("AdminFabricIndex", 0x0001, "fabric_idx", nullable=True),
        Attr("AdminVendorId", 0x0002, "vendor_id", nullable=True),
    ],
    feature_map=0, revision=1,
    commands=[
        Cmd("OpenCommissioningWindow", 0x00, [F(0, "commissioningTimeout", "u16"),
                                              F(1, "PAKEPasscodeVerifier", "octstr"),
                                              F(2, "discriminator", "u16"),
                                              F(3, "iterations", "u32"), F(4, "salt", "octstr")],
            invoke_priv="administer", timed=True),
        Cmd("RevokeCommissioning", 0x02, [], invoke_priv="administer", timed=True),
    ],
)

OPERATIONAL_CREDENTIALS = Cluster(
    "OperationalCredentials", 0x003E,
    enums=[
        Enum("CertificateChainTypeEnum", [("kDACCertificate", 1), ("kPAICertificate", 2)]),
        Enum("NodeOperationalCertStatusEnum", [
            ("kOk", 0), ("kInvalidPublicKey", 1), ("kInvalidNodeOpId", 2), ("kInvalidNOC", 3),
            ("kMissingCsr", 4), ("kTableFull", 5), ("kInvalidAdminSubject", 6),
            ("kFabricConflict", 9), ("kLabelConflict", 10), ("kInvalidFabricIndex", 11)]),
    ],
    structs=[
        Struct("NOCStruct", [F(1, "noc", "octstr"), F(2, "icac", "nullable:octstr"),
                             F(254, "fabricIndex", "fabric_idx")], fabric_scoped=True),
        Struct("FabricDescriptorStruct", [F(1, "rootPublicKey", "octstr"),
                                          F(2, "vendorID", "vendor_id"), F(3, "fabricID", "u64"),
                                          F(4, "nodeID", "node_id"), F(5, "label", "string"),
                                          F(254, "fabricIndex", "fabric_idx")],
               fabric_scoped=True),
    ],
    attributes=[
        Attr("NOCs", 0x0000, "list:struct:NOCStruct", read_priv="administer"),
        Attr("Fabrics", 0x0001, "list:struct:FabricDescriptorStruct"),
        Attr("SupportedFabrics", 0x0002, "u8"),
        Attr("CommissionedFabrics", 0x0003, "u8"),
        Attr("TrustedRootCertificates", 0x0004, "list:octstr"),
        Attr("CurrentFabricIndex", 0x0005, "u8"),
    ],
    feature_map=0, revision=1,
    commands=[
        Cmd("AttestationRequest", 0x00, [F(0, "attestationNonce", "octstr")],
            response="AttestationResponse", invoke_priv="administer"),
        Cmd("CertificateChainRequest", 0x02, [F(0, "certificateType",
                                                "enum:CertificateChainTypeEnum")],
            response="CertificateChainResponse", invoke_priv="administer"),
        Cmd("CSRRequest", 0x04, [F(0, "CSRNonce", "octstr"), F(1, "isForUpdateNOC", "optional:bool")],
            response="CSRResponse", invoke_priv="administer"),
        Cmd("AddNOC", 0x06, [F(0, "NOCValue", "octstr"), F(1, "ICACValue", "optional:octstr"),
                             F(2, "IPKValue", "octstr"), F(3, "caseAdminSubject", "node_id"),
                             F(4, "adminVendorId", "vendor_id")],
            response="NOCResponse", invoke_priv="administer"),
        Cmd("UpdateNOC", 0x07, [F(0, "NOCValue", "octstr"), F(1, "ICACValue", "optional:octstr")],
            response="NOCResponse", invoke_priv="administer"),
        Cmd("UpdateFabricLabel", 0x09, [F(0, "label", "string")], response="NOCResponse",
            invoke_priv="administer"),
        Cmd("RemoveFabric", 0x0A, [F(0, "fabricIndex", "fabric_idx")], response="NOCResponse",
            invoke_priv="administer"),
        Cmd("AddTrustedRootCertificate", 0x0B, [F(0, "rootCACertificate", "octstr")],
            invoke_priv="administer"),
    ],
    responses=[
        Cmd("AttestationResponse", 0x01, [F(0, "attestationElements", "octstr"),
                                          F(1, "attestationSignature", "octstr")]),
        Cmd("CertificateChainResponse", 0x03, [F(0, "certificate", "octstr")]),
        Cmd("CSRResponse", 0x05, [F(0, "NOCSRElements", "octstr"),
                                  F(1, "attestationSignature", "octstr")]),
        Cmd("NOCResponse", 0x08, [F(0, "statusCode", "enum:NodeOperationalCertStatusEnum"),
                                  F(1, "fabricIndex", "optional:fabric_idx"),
                                  F(2, "debugText", "optional:string")]),
    ],
)

GROUP_KEY_MANAGEMENT = Cluster(
    "GroupKeyManagement", 0x003F,
    enums=[Enum("GroupKeySecurityPolicyEnum", [("kTrustFirst", 0), ("kCacheAndSync", 1)])],
    structs=[
        Struct("GroupKeySetStruct", [
            F(0, "groupKeySetID", "u16"),
            F(1, "groupKeySecurityPolicy", "enum:GroupKeySecurityPolicyEnum"),
            F(2, "epochKey0", "nullable:octstr"), F(3, "epochStartTime0", "nullable:u64"),
            F(4, "epochKey1", "nullable:octstr"), F(5, "epochStartTime1", "nullable:u64"),
            F(6, "epochKey2", "nullable:octstr"), F(7, "epochStartTime2", "nullable:u64")]),
        Struct("GroupKeyMapStruct", [F(1, "groupId", "group_id"), F(2, "groupKeySetID", "u16"),
                                     F(254, "fabricIndex", "fabric_idx")], fabric_scoped=True),
        Struct("GroupInfoMapStruct", [F(1, "groupId", "group_id"),
                                      F(2, "endpoints", "list:u16"),
                                      F(3, "groupName", "optional:string"),
                                      F(254, "fabricIndex", "fabric_idx")], fabric_scoped=True),
    ],
    attributes=[
        Attr("GroupKeyMap", 0x0000, "list:struct:GroupKeyMapStruct", writable=True,
             write_priv="manage"),
        Attr("GroupTable", 0x0001, "list:struct:GroupInfoMapStruct"),
        Attr("MaxGroupsPerFabric", 0x0002, "u16"),
        Attr("MaxGroupKeysPerFabric", 0x0003, "u16"),
    ],
    feature_map="ext", revision="ext",
    commands=[
        Cmd("KeySetWrite", 0x00, [F(0, "groupKeySet", "struct:GroupKeySetStruct")],
            invoke_priv="administer", timed=False),
        Cmd("KeySetRead", 0x01, [F(0, "groupKeySetID", "u16")], response="KeySetReadResponse",
            invoke_priv="administer"),
        Cmd("KeySetRemove", 0x03, [F(0, "groupKeySetID", "u16")], invoke_priv="administer"),
        Cmd("KeySetReadAllIndices", 0x04, [], response="KeySetReadAllIndicesResponse",
            invoke_priv="administer"),
    ],
    responses=[
        Cmd("KeySetReadResponse", 0x02, [F(0, "groupKeySet", "struct:GroupKeySetStruct")]),
        Cmd("KeySetReadAllIndicesResponse", 0x05, [F(0, "groupKeySetIDs", "list:u16")]),
    ],
)

# Clusters named in ids only (for the "unsupported cluster" answer and the tests).
ID_ONLY = [("LevelControl", 0x0008)]

ALL = [IDENTIFY, GROUPS, ONOFF, DESCRIPTOR, ACCESS_CONTROL, BASIC_INFORMATION,
       GENERAL_COMMISSIONING, GENERAL_DIAGNOSTICS, ADMINISTRATOR_COMMISSIONING,
       OPERATIONAL_CREDENTIALS, GROUP_KEY_MANAGEMENT]

ENDPOINTS = [
    # (endpoint, device type, revision, parent, server clusters in order)
    (0, 0x0016, 1, None, [DESCRIPTOR, ACCESS_CONTROL, BASIC_INFORMATION, GENERAL_COMMISSIONING,
                          GENERAL_DIAGNOSTICS, ADMINISTRATOR_COMMISSIONING,
                          OPERATIONAL_CREDENTIALS, GROUP_KEY_MANAGEMENT]),
    (1, 0x010A, 1, 0, [IDENTIFY, GROUPS, ONOFF, DESCRIPTOR]),
]

# Access exceptions not tied to a served attribute: Access Control's Extension attribute and
# its other events.
EXTRA_READ_PRIVILEGES = [(0x001F, 0x0001, "administer")]
EXTRA_WRITE_PRIVILEGES = [(0x001F, 0x0001, "administer")]
EXTRA_EVENT_PRIVILEGES = [(0x001F, 0x01, "administer"), (0x001F, 0x02, "administer")]
